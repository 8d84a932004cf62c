import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { parse } from 'yaml'
import { settle } from '../kernel/testFixtures'
import { resetFeedbackServices, runShutdownHook, setFeedbackServices } from '../kernel/feedback'
import { installFakeHost, type FakeHost } from '../test/fakeHost'
import { useAppSettingsStore } from './appSettings'
import { PLUGINS_FILE, pluginAddressRefusal, usePluginsStore, type Plugin } from './plugins'

let host: FakeHost

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  host = installFakeHost()
})

afterEach(() => {
  resetFeedbackServices()
  vi.useRealTimers()
})

function plugin(id: string, code: string | undefined, over: Partial<Plugin> = {}): Plugin {
  const p: Plugin = {
    id,
    name: id,
    type: 'File',
    url: '',
    path: `data/plugins/${id}.js`,
    triggers: ['on::subscribe', 'on::generate', 'on::startup', 'on::shutdown', 'on::ready'],
    menus: {},
    configuration: [],
    disabled: false,
    install: false,
    installed: false,
    status: 0,
    ...over,
  }
  // Kept beside the record (not enumerable, so never saved); written when the store loads.
  Object.defineProperty(p, 'code', { value: code, enumerable: false })
  return p
}

function writeCode(p: Plugin): Plugin {
  const code = (p as unknown as { code?: string }).code
  if (code !== undefined) host.files.set(p.path, code)
  return p
}

async function storeWith(...list: Plugin[]) {
  list.forEach(writeCode)
  host.files.set(PLUGINS_FILE, JSON.stringify(list))
  const store = usePluginsStore()
  await settle(store.setupPlugins())
  return store
}

describe('setupPlugins', () => {
  it('caches the code of readable plugins only', async () => {
    const store = await storeWith(plugin('A', 'const a = 1'), plugin('B', undefined))
    expect(store.getPluginCodefromCache('A')).toBe('const a = 1')
    expect(store.getPluginCodefromCache('B')).toBeUndefined()
  })

  it('rejects a file that is not valid YAML, writing nothing and keeping the list', async () => {
    host.files.set(PLUGINS_FILE, 'x: "')
    const store = usePluginsStore()
    await expect(settle(store.setupPlugins())).rejects.toMatch(PLUGINS_FILE)
    expect(store.plugins).toEqual([])
    expect(host.callsOf('Writefile')).toEqual([])
  })
})

describe('getPluginMetadata', () => {
  it('lays the record over the stored settings, or over the configuration without any', async () => {
    const p = plugin('A', '', { configuration: [{ key: 'level', value: 1 }, { key: 'name', value: 'shadowed' }] })
    const store = await storeWith(p)
    expect(store.getPluginMetadata(p)).toMatchObject({ level: 1, name: 'A', id: 'A' })
    useAppSettingsStore().app.pluginSettings = { A: { level: 7 } }
    expect(store.getPluginMetadata(p)).toMatchObject({ level: 7, name: 'A' })
  })
})

describe('subscribe and generate triggers', () => {
  const add = (tag: string) => `async function onSubscribe(list) { return [...list, { tag: '${tag}' }] }
async function onGenerate(config) { config.seen = [...(config.seen ?? []), '${tag}']; return config }`

  it.each([
    ['passes through every subscribed plugin in order', [plugin('A', add('a')), plugin('B', add('b'))], { ok: ['a', 'b'] }],
    ['without plugins returns the value unchanged', [], { ok: [] }],
    [
      'skips disabled, codeless and uninstalled plugins',
      [
        plugin('A', add('a'), { disabled: true }),
        plugin('B', undefined),
        plugin('C', add('c'), { install: true, installed: false }),
        plugin('D', add('d'), { install: true, installed: true }),
        plugin('E', add('e'), { triggers: [] }),
      ],
      { ok: ['d'] },
    ],
    ['names a failing plugin', [plugin('A', add('a')), plugin('Bad', 'async function onSubscribe() { throw new Error("boom") }\nasync function onGenerate() { throw "bang" }')], { sub: 'Bad : boom', gen: 'Bad : bang' }],
    ['refuses a wrong result', [plugin('W', 'async function onSubscribe() { return {} }\nasync function onGenerate() { return false }')], { sub: 'W : Wrong result', gen: 'W : Wrong result' }],
  ])('%s', async (_, list, want: { ok?: string[]; sub?: string; gen?: string }) => {
    const store = await storeWith(...list)
    if (want.ok) {
      const servers = await settle(store.onSubscribeTrigger([{ tag: 'x' }], {}))
      expect(servers.map((s) => s.tag)).toEqual(['x', ...want.ok])
      const config = await settle(store.onGenerateTrigger({ log: {} }, {}))
      expect(config.seen ?? []).toEqual(want.ok)
    } else {
      await expect(settle(store.onSubscribeTrigger([], {}))).rejects.toBe(want.sub)
      await expect(settle(store.onGenerateTrigger({}, {}))).rejects.toBe(want.gen)
    }
  })

  it('gives the code its metadata as Plugin and the arguments as values', async () => {
    const store = await storeWith(plugin('A', 'async function onSubscribe(list, sub) { return [{ tag: Plugin.name + ":" + sub.name + ":" + list.length }] }'))
    expect(await settle(store.onSubscribeTrigger([{}, {}], { name: 'S' }))).toEqual([{ tag: 'A:S:2' }])
  })
})

describe('startup, shutdown and ready hooks', () => {
  it('saves a numeric result that differs from the status', async () => {
    const store = await storeWith(plugin('A', 'async function onStartup() { return 2 }', { status: 1 }), plugin('B', 'async function onStartup() { return 1 }', { status: 1 }))
    await settle(store.onStartupTrigger())
    expect(store.plugins.map((p) => p.status)).toEqual([2, 1])
    expect(parse(host.files.get(PLUGINS_FILE)!).map((p: Plugin) => p.status)).toEqual([2, 1])
  })

  it('is the exit sequence shutdown hook', async () => {
    const store = await storeWith(plugin('A', 'async function onShutdown() { throw "still busy" }'))
    await expect(settle(runShutdownHook() as Promise<unknown>)).rejects.toBe('A : still busy')
    expect(store.plugins).toHaveLength(1)
  })

  it('stops at the first failure', async () => {
    const ran: string[] = []
    ;(globalThis as any).__ran = ran
    const store = await storeWith(
      plugin('A', 'async function onReady() { __ran.push("A") }'),
      plugin('B', 'async function onReady() { throw "no" }'),
      plugin('C', 'async function onReady() { __ran.push("C") }'),
    )
    await expect(settle(store.onReadyTrigger())).rejects.toBe('B : no')
    expect(ran).toEqual(['A'])
    delete (globalThis as any).__ran
  })
})

describe('manualTrigger', () => {
  it.each([
    ['X', 'X Not Found'],
    ['NoCode', 'NoCode is Missing source code'],
    ['Off', 'Off is Disabled'],
  ])('%s fails with "%s"', async (id, message) => {
    const store = await storeWith(plugin('NoCode', undefined), plugin('Off', 'async function onRun() {}', { disabled: true }))
    await expect(settle(store.manualTrigger(id, 'onRun'))).rejects.toBe(message)
  })

  it('runs the named function with the arguments and keeps a numeric status', async () => {
    const store = await storeWith(plugin('A', 'async function onTask(a, b) { return a + b }', { status: 0 }))
    expect(await settle(store.manualTrigger('A', 'onTask', 2, 3))).toBe(5)
    expect(store.plugins[0].status).toBe(5)
  })

  it('refuses a function name that is not an identifier', async () => {
    const store = await storeWith(plugin('A', 'async function onRun() {}'))
    await expect(settle(store.manualTrigger('A', 'onRun(); globalThis.x = 1; f'))).rejects.toMatch('A : Not a function name')
    expect((globalThis as any).x).toBeUndefined()
  })
})

describe('pluginAddressRefusal', () => {
  it.each([
    ['https://p.example/a.js', false, true],
    ['HTTPS://P.EXAMPLE/a.js', false, true],
    ['http://p.example/a.js', false, false],
    ['http://p.example/a.js', true, false],
    ['http://127.0.0.1:8080/a.js', false, false],
    ['http://127.0.0.1:8080/a.js', true, true],
    ['http://127.1.2.3/a.js', true, true],
    ['http://localhost/a.js', true, true],
    ['http://[::1]:9/a.js', true, true],
    ['http://127.0.0.1.p.example/a.js', true, false],
    ['http://localhost.p.example/a.js', true, false],
    ['ftp://p.example/a.js', true, false],
    ['file:///etc/passwd', true, false],
    ['data/plugins/a.js', true, false],
  ])('%s in dev mode %s: fetched %s', (url, devMode, fetched) => {
    expect(pluginAddressRefusal(url, devMode) === undefined).toBe(fetched)
  })
})

describe('plugin code and the list', () => {
  it('updates Http code, writing it to its path', async () => {
    const store = await storeWith(plugin('H', 'old', { type: 'Http', url: 'https://p.example/h.js' }))
    host.answer('Requests', () => ({ flag: true, status: 200, headers: {}, body: 'new code' }))
    expect(await settle(store.updatePlugin('H'))).toBe('Plugin [H] updated successfully.')
    expect(host.files.get('data/plugins/H.js')).toBe('new code')
    expect(store.getPluginCodefromCache('H')).toBe('new code')
  })

  it.each([
    ['a 404 error page', { flag: true, status: 404, headers: {}, body: '<html>Not Found</html>' }, 'answered with status 404; no plugin code was written'],
    ['a redirect left unfollowed', { flag: true, status: 302, headers: {}, body: '' }, 'answered with status 302'],
    ['a server error', { flag: true, status: 503, headers: {}, body: 'busy' }, 'answered with status 503'],
    ['a failed exchange', { flag: false, status: 500, headers: null, body: 'Could not resolve host' }, 'Could not resolve host'],
  ])('keeps the old code on %s, for an update and a first install alike', async (_, answer, reason) => {
    const store = await storeWith(plugin('H', 'old', { type: 'Http', url: 'https://p.example/h.js' }))
    host.answer('Requests', () => answer)
    await expect(settle(store.updatePlugin('H'))).rejects.toMatch(reason)
    expect(host.files.get('data/plugins/H.js')).toBe('old')
    expect(store.getPluginCodefromCache('H')).toBe('old')
    expect(store.getPluginById('H')!.updating).toBe(false)

    await expect(settle(store.addPlugin(plugin('N', undefined, { type: 'Http', url: 'https://p.example/n.js' })))).rejects.toMatch(reason)
    expect(store.plugins.map((p) => p.id)).toEqual(['H'])
    expect(host.files.has('data/plugins/N.js')).toBe(false)
  })

  it('fetches nothing from an address it refuses', async () => {
    const store = await storeWith(plugin('H', 'old', { type: 'Http', url: 'http://p.example/h.js' }))
    await expect(settle(store.updatePlugin('H'))).rejects.toBe('H : plugin code is fetched over https only: http://p.example/h.js')
    expect(host.callsOf('Requests')).toEqual([])
    expect(host.files.get('data/plugins/H.js')).toBe('old')
  })

  it('adds a plugin with its code and subscribes it', async () => {
    const store = await storeWith()
    await settle(store.addPlugin(writeCode(plugin('N', 'async function onSubscribe(l) { return [] }'))))
    expect(await settle(store.onSubscribeTrigger([{ tag: 'x' }], {}))).toEqual([])
    expect(parse(host.files.get(PLUGINS_FILE)!)).toHaveLength(1)
  })

  it('does not add a plugin whose code cannot be read', async () => {
    const store = await storeWith()
    await expect(settle(store.addPlugin(plugin('N', undefined)))).rejects.toMatch('no such file')
    expect(store.plugins).toEqual([])
  })

  it('deletes: drops code and subscriptions, removes a data file, asks before removing settings', async () => {
    const store = await storeWith(plugin('A', 'async function onSubscribe() { return [] }'))
    useAppSettingsStore().app.pluginSettings = { A: { level: 1 } }
    const asked: string[][] = []
    setFeedbackServices({ confirm: async (title: string, key: string) => (asked.push([title, key]), true) })
    await settle(store.deletePlugin('A'))
    expect(store.plugins).toEqual([])
    expect(host.files.has('data/plugins/A.js')).toBe(false)
    expect(await settle(store.onSubscribeTrigger([{ tag: 'x' }], {}))).toEqual([{ tag: 'x' }])
    expect(asked).toEqual([['Tips', 'plugins.removeConfiguration']])
    expect(useAppSettingsStore().app.pluginSettings).toEqual({})
  })

  it.each([
    [true, 1],
    [false, 0],
  ])('a menu change refreshes the tray when addPluginToMenu is %s', async (onMenu, refreshes) => {
    host.answer('UpdateTray', () => null).answer('UpdateTrayMenus', () => null)
    const store = await storeWith(plugin('A', ''))
    useAppSettingsStore().app.addPluginToMenu = onMenu
    await vi.advanceTimersByTimeAsync(1000)
    host.calls.length = 0
    store.plugins[0].menus = { Run: 'onRun' }
    await vi.advanceTimersByTimeAsync(1000)
    expect(host.callsOf('UpdateTrayMenus')).toHaveLength(refreshes)
  })

  it('saves without the transient fields and undoes an edit when the save fails', async () => {
    const p = plugin('A', '')
    const store = await storeWith(p)
    await settle(store.editPlugin('A', { ...p, name: 'Renamed', running: true, key: 'k' }))
    expect(parse(host.files.get(PLUGINS_FILE)!)[0]).not.toHaveProperty('running')
    expect(parse(host.files.get(PLUGINS_FILE)!)[0]).not.toHaveProperty('key')
    host.answer('Writefile', () => ({ flag: false, data: 'read-only' }))
    await expect(settle(store.editPlugin('A', { ...p, name: 'Again' }))).rejects.toBe('read-only')
    expect(store.plugins[0].name).toBe('Renamed')
  })
})
