import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { parse } from 'yaml'
import { settle } from '../kernel/testFixtures'
import { profileSources } from '../kernel/sources'
import { fail, installFakeHost, ok, type FakeHost } from '../test/fakeHost'
import { usePluginsStore } from './plugins'
import { SUBSCRIBES_FILE, filterServers, parseSubscriptionText, parseUserInfo, useSubscribesStore, type Subscription } from './subscribes'

let host: FakeHost

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  host = installFakeHost()
})

afterEach(() => vi.useRealTimers())

function answerHttp(body: string, headers: Record<string, string[]> = {}) {
  host.answer('Requests', () => ({ flag: true, status: 200, headers, body }))
}

const servers = [
  { tag: 'de-1', type: 'vless', server: 'a' },
  { tag: 'us-1', type: 'trojan', server: 'b' },
  { tag: 'de-2', type: 'shadowsocks', server: 'c' },
  { tag: 'direct', type: 'direct' },
]

describe('parseUserInfo', () => {
  it.each([
    ['upload=1; download=2; total=3; expire=4', { upload: 1, download: 2, total: 3, expire: 4000 }],
    ['upload=1;download=2;total=3;expire=4', { upload: 1, download: 2, total: 3, expire: 4000 }],
    ['upload=+1.5; download=-2; total=1e3; expire=0', { upload: 1.5, download: -2, total: 1000, expire: 0 }],
    ['upload=2.5E+2; download=.5; total=10; expire=1700000000', { upload: 250, download: 0.5, total: 10, expire: 1700000000000 }],
    [undefined, { upload: 0, download: 0, total: 0, expire: 0 }],
    ['', { upload: 0, download: 0, total: 0, expire: 0 }],
    // expire must be digits only: the whole header is of another form
    ['upload=1; download=2; total=3; expire=1e3', { upload: 0, download: 0, total: 0, expire: 0 }],
  ])('%s', (header, want) => {
    expect(parseUserInfo(header)).toEqual(want)
  })
})

describe('parseSubscriptionText', () => {
  const b64 = btoa('vless://x@h:1#a\nvless://y@h:2#b')
  it.each([
    ['sing-box JSON', JSON.stringify({ outbounds: servers }), 'Http', servers],
    ['YAML with proxies', 'proxies:\n  - name: a\n    type: ss\n', 'Http', [{ name: 'a', type: 'ss' }]],
    ['Base64 text', b64, 'Http', [{ base64: b64 }]],
    ['a plain list, Manual', JSON.stringify(servers), 'Manual', servers],
  ] as const)('%s', (_, text, type, want) => {
    expect(parseSubscriptionText(text, type)).toEqual(want)
  })

  it.each([
    ['a plain list outside Manual', JSON.stringify(servers), 'Http'],
    ['other JSON', '{"a":1}', 'Manual'],
    ['HTML', '<html>nope</html>', 'Http'],
  ] as const)('%s fails', (_, text, type) => {
    expect(() => parseSubscriptionText(text, type)).toThrow('Not a valid subscription data')
  })
})

describe('filterServers', () => {
  const none = { include: '', exclude: '', includeProtocol: '', excludeProtocol: '', proxyPrefix: '' }
  it.each([
    ['no filters keep everything', {}, ['de-1', 'us-1', 'de-2', 'direct']],
    ['include', { include: '^de' }, ['de-1', 'de-2']],
    ['exclude', { exclude: '2$' }, ['de-1', 'us-1', 'direct']],
    ['include and exclude', { include: 'de', exclude: '1' }, ['de-2']],
    ['includeProtocol', { includeProtocol: 'vless|trojan' }, ['de-1', 'us-1']],
    ['excludeProtocol', { excludeProtocol: 'direct|reject' }, ['de-1', 'us-1', 'de-2']],
    ['prefix added once', { proxyPrefix: 'de-' }, ['de-1', 'de-us-1', 'de-2', 'de-direct']],
  ])('%s', (_, given, want) => {
    expect(filterServers(servers, { ...none, ...given }).map((s) => s.tag)).toEqual(want)
  })
})

function sub(over: Partial<Subscription> = {}): Subscription {
  return {
    id: 'ID_s',
    name: 'Main',
    upload: 0,
    download: 0,
    total: 0,
    expire: 0,
    updateTime: 0,
    type: 'Http',
    url: 'https://sub.example/list',
    website: '',
    path: 'data/subscribes/ID_s.json',
    include: '',
    exclude: '',
    includeProtocol: '',
    excludeProtocol: 'direct',
    proxyPrefix: '',
    disabled: false,
    inSecure: false,
    userAgent: '',
    proxies: [],
    ...over,
  }
}

async function storeWith(...subs: Subscription[]) {
  host.files.set(SUBSCRIBES_FILE, JSON.stringify(subs))
  const store = useSubscribesStore()
  await settle(store.setupSubscribes())
  return store
}

describe('setupSubscribes', () => {
  it('gives an empty list without a file', async () => {
    const store = useSubscribesStore()
    await settle(store.setupSubscribes())
    expect(store.subscribes).toEqual([])
  })

  it('rejects a file that is not valid YAML, writing nothing and keeping the list', async () => {
    host.files.set(SUBSCRIBES_FILE, 'a: [unclosed')
    const store = useSubscribesStore()
    await expect(settle(store.setupSubscribes())).rejects.toMatch(SUBSCRIBES_FILE)
    expect(store.subscribes).toEqual([])
    expect(host.callsOf('Writefile')).toEqual([])
  })

  it('plugs the store into the generator sources', async () => {
    await storeWith(sub())
    expect(profileSources().getSubscription('ID_s')?.path).toBe('data/subscribes/ID_s.json')
    expect(profileSources().getSubscription('nope')).toBeUndefined()
  })
})

describe('updateSubscribe', () => {
  it('fetches with the subscription user agent and insecure flag, filters, writes the list and the counters', async () => {
    const store = await storeWith(sub({ userAgent: 'UA/1', inSecure: true, proxies: [{ id: 'ID_keep', tag: 'us-1', type: 'trojan' }] }))
    answerHttp(JSON.stringify({ outbounds: servers }), { 'Subscription-Userinfo': ['upload=10; download=20; total=30; expire=4'] })
    vi.setSystemTime(new Date('2026-01-02T03:04:05Z'))
    const text = await settle(store.updateSubscribe('ID_s'))
    expect(text).toBe('Subscription [Main] updated successfully.')

    const [method, url, headers, , options] = host.callsOf('Requests')[0] as any[]
    expect([method, url, headers['User-Agent'], options.Insecure]).toEqual(['GET', 'https://sub.example/list', 'UA/1', true])

    const written = host.files.get('data/subscribes/ID_s.json')!
    expect(written).toBe(JSON.stringify(servers.slice(0, 3), null, 2))
    const s = store.subscribes[0]
    expect([s.upload, s.download, s.total, s.expire, s.updateTime]).toEqual([10, 20, 30, 4000, Date.parse('2026-01-02T03:04:05Z')])
    expect(s.proxies.map((p) => p.tag)).toEqual(['de-1', 'us-1', 'de-2'])
    expect(s.proxies[1].id).toBe('ID_keep')
    expect(s.proxies[0].id).toMatch(/^ID_/)
    expect(s.updating).toBe(false)

    const saved = parse(host.files.get(SUBSCRIBES_FILE)!)
    expect(saved[0].expire).toBe(4000)
    expect('updating' in saved[0]).toBe(false)
  })

  it('stores zeros without the user-info header and uses the app user agent when none is set', async () => {
    const store = await storeWith(sub({ upload: 5, total: 9 }))
    answerHttp(JSON.stringify({ outbounds: servers }))
    await settle(store.updateSubscribe('ID_s'))
    expect(store.subscribes[0]).toMatchObject({ upload: 0, download: 0, total: 0, expire: 0 })
    expect((host.callsOf('Requests')[0][2] as any)['User-Agent']).toBe('Tolvex/v1.1')
  })

  it('keeps a Manual list unfiltered and reads File from its url', async () => {
    const store = await storeWith(
      sub({ id: 'ID_m', type: 'Manual', path: 'data/subscribes/m.json', include: 'nothing-matches' }),
      sub({ id: 'ID_f', type: 'File', url: 'data/in.json', path: 'data/subscribes/f.json', include: '^us' }),
    )
    host.files.set('data/subscribes/m.json', JSON.stringify(servers))
    host.files.set('data/in.json', JSON.stringify({ outbounds: servers }))
    await settle(store.updateSubscribe('ID_m'))
    await settle(store.updateSubscribe('ID_f'))
    expect(JSON.parse(host.files.get('data/subscribes/m.json')!)).toEqual(servers)
    expect(JSON.parse(host.files.get('data/subscribes/f.json')!).map((s: any) => s.tag)).toEqual(['us-1'])
    expect(host.callsOf('Requests')).toEqual([])
  })

  it.each([
    ['an unknown id', [], 'ID_x', 'ID_x Not Found'],
    ['a disabled one', [sub({ disabled: true })], 'ID_s', 'Main Disabled'],
  ])('fails for %s', async (_, subs, id, message) => {
    const store = await storeWith(...(subs as Subscription[]))
    await expect(settle(store.updateSubscribe(id))).rejects.toBe(message)
  })

  it.each([
    ['Base64 text', btoa('vless://x@h:1#a')],
    ['servers with a name and no tag', 'proxies:\n  - name: a\n    type: ss\n'],
  ])('asks for the converter plugin on %s, writing nothing', async (_, body) => {
    const store = await storeWith(sub())
    answerHttp(body)
    await expect(settle(store.updateSubscribe('ID_s'))).rejects.toBe('You need to install the [节点转换] plugin first')
    expect(host.files.has('data/subscribes/ID_s.json')).toBe(false)
    expect(store.subscribes[0].updating).toBe(false)
  })

  it('passes the list through the subscribe plugins before checking it', async () => {
    const store = await storeWith(sub())
    const plugins = usePluginsStore()
    plugins.plugins.push({ id: 'ID_p', name: 'Conv', triggers: ['on::subscribe'] } as any)
    plugins.reloadPlugin(plugins.plugins[0], 'async function onSubscribe(list) { return [{ tag: "conv", type: "vless" }] }', true)
    answerHttp(btoa('vless://x@h:1#a'))
    await settle(store.updateSubscribe('ID_s'))
    expect(JSON.parse(host.files.get('data/subscribes/ID_s.json')!)).toEqual([{ tag: 'conv', type: 'vless' }])
  })

  it('throws a failed fetch on', async () => {
    const store = await storeWith(sub())
    host.answer('Requests', () => ({ flag: false, status: 500, headers: null, body: 'connection refused' }))
    await expect(settle(store.updateSubscribe('ID_s'))).rejects.toBe('connection refused')
  })
})

describe('updateSubscribes', () => {
  it('updates the enabled ones in order, stops at the first failure and saves what was updated', async () => {
    const store = await storeWith(
      sub({ id: 'A', name: 'A', url: 'https://a' }),
      sub({ id: 'B', name: 'B', url: 'https://b', disabled: true }),
      sub({ id: 'C', name: 'C', url: 'https://c' }),
      sub({ id: 'D', name: 'D', url: 'https://d' }),
    )
    host.answer('Requests', (_m: string, url: string) =>
      url === 'https://c' ? { flag: true, status: 200, headers: {}, body: 'garbage!' } : { flag: true, status: 200, headers: {}, body: JSON.stringify({ outbounds: servers }) },
    )
    host.calls.length = 0
    await expect(settle(store.updateSubscribes())).rejects.toBe('Not a valid subscription data')
    expect(host.callsOf('Requests').map((c) => c[1])).toEqual(['https://a', 'https://c'])
    expect(parse(host.files.get(SUBSCRIBES_FILE)!)[0].updateTime).toBeGreaterThan(0)
  })

  it('a failing save does not hide the failure of the update', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const store = await storeWith(sub({ id: 'A', name: 'A', url: 'https://a' }), sub({ id: 'C', name: 'C', url: 'https://c' }))
    host.answer('Requests', (_m: string, url: string) =>
      url === 'https://c' ? { flag: true, status: 200, headers: {}, body: 'garbage!' } : { flag: true, status: 200, headers: {}, body: JSON.stringify({ outbounds: servers }) },
    )
    host.answer('Writefile', (path: string, content: string) => {
      if (path === SUBSCRIBES_FILE) return fail('disk full')
      host.files.set(path, content)
      return ok('Success')
    })
    await expect(settle(store.updateSubscribes())).rejects.toBe('Not a valid subscription data')
    expect(store.subscribes.map((s) => s.updating)).toEqual([false, false])
  })
})

describe('importSubscribe', () => {
  it('adds an Http subscription without downloading it', async () => {
    const store = await storeWith()
    await settle(store.importSubscribe('Work', 'https://sub.example/x'))
    const s = store.subscribes[0]
    expect(s).toMatchObject({
      name: 'Work',
      url: 'https://sub.example/x',
      type: 'Http',
      path: `data/subscribes/${s.id}.json`,
      excludeProtocol: 'direct|reject|selector|urltest|block|dns|shadowsocksr',
      disabled: false,
      proxies: [],
    })
    expect(host.callsOf('Requests')).toEqual([])
    expect(parse(host.files.get(SUBSCRIBES_FILE)!)).toHaveLength(1)
  })

  it('undoes the addition when the save fails', async () => {
    const store = await storeWith()
    host.answer('Writefile', () => ({ flag: false, data: 'disk full' }))
    await expect(settle(store.importSubscribe('Work', 'https://x'))).rejects.toBe('disk full')
    expect(store.subscribes).toEqual([])
  })
})
