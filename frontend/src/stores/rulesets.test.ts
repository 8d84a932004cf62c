import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { parse } from 'yaml'
import { settle } from '../kernel/testFixtures'
import { installFakeHost, type FakeHost } from '../test/fakeHost'
import { RULESETS_FILE, addToRuleSet, countRules, useRulesetsStore, type Ruleset } from './rulesets'

let host: FakeHost

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  host = installFakeHost()
})

afterEach(() => vi.useRealTimers())

const source = { version: 1, rules: [{ domain: ['a.com', 'b.com'], invert: false }, { ip_cidr: ['10.0.0.0/8'] }] }

function rs(over: Partial<Ruleset> = {}): Ruleset {
  return { id: 'ID_r', tag: 'ads', type: 'Http', format: 'source', url: 'https://r.example/ads.json', path: 'data/rulesets/ads.json', count: 0, updateTime: 0, disabled: false, ...over }
}

async function storeWith(...list: Ruleset[]) {
  host.files.set(RULESETS_FILE, JSON.stringify(list))
  const store = useRulesetsStore()
  await settle(store.setupRulesets())
  return store
}

describe('countRules', () => {
  it.each([
    [[], 0],
    [source.rules, 4],
    [[{ domain: [] }, { process_name: 'x', invert: true }], 2],
  ])('%j counts %i', (rules, want) => expect(countRules(rules)).toBe(want))
})

describe('updateRuleset', () => {
  it('downloads a source rule set, counts it and writes it indented', async () => {
    const store = await storeWith(rs())
    host.answer('Requests', () => ({ flag: true, status: 200, headers: { 'Content-Type': ['application/json'] }, body: JSON.stringify(source) }))
    expect(await settle(store.updateRuleset('ID_r'))).toBe('Ruleset [ads] updated successfully.')
    expect(host.files.get('data/rulesets/ads.json')).toBe(JSON.stringify(source, null, 2))
    expect(store.rulesets[0].count).toBe(4)
    expect(store.rulesets[0].updateTime).toBeGreaterThan(0)
    expect(parse(host.files.get(RULESETS_FILE)!)[0]).not.toHaveProperty('updating')
  })

  it('creates a missing Manual file as the empty rule set and leaves an existing one as it is', async () => {
    const store = await storeWith(rs({ id: 'M1', type: 'Manual', path: 'data/rulesets/m1.json' }), rs({ id: 'M2', type: 'Manual', path: 'data/rulesets/m2.json' }))
    const existing = JSON.stringify(source)
    host.files.set('data/rulesets/m2.json', existing)
    await settle(store.updateRuleset('M1'))
    await settle(store.updateRuleset('M2'))
    expect(JSON.parse(host.files.get('data/rulesets/m1.json')!)).toEqual({ version: 1, rules: [] })
    expect(host.files.get('data/rulesets/m2.json')).toBe(existing)
    expect(store.rulesets.map((r) => r.count)).toEqual([0, 4])
  })

  it('copies a File source only when url and path differ', async () => {
    const store = await storeWith(rs({ id: 'F', type: 'File', url: 'data/mine.json', path: 'data/rulesets/f.json' }))
    host.files.set('data/mine.json', JSON.stringify(source))
    await settle(store.updateRuleset('F'))
    expect(JSON.parse(host.files.get('data/rulesets/f.json')!)).toEqual(source)
  })

  it('copies or downloads a binary rule set', async () => {
    const store = await storeWith(
      rs({ id: 'B1', format: 'binary', type: 'File', url: 'data/x.srs', path: 'data/rulesets/x.srs' }),
      rs({ id: 'B2', format: 'binary', type: 'Http', url: 'https://r.example/y.srs', path: 'data/rulesets/y.srs' }),
    )
    host.files.set('data/x.srs', 'SRS')
    host.answer('Download', (_url: string, path: string) => {
      host.files.set(path, 'SRS2')
      return { flag: true, status: 200, headers: {}, body: 'Success' }
    })
    await settle(store.updateRuleset('B1'))
    await settle(store.updateRuleset('B2'))
    expect(host.files.get('data/rulesets/x.srs')).toBe('SRS')
    // The host's copy makes no folders: the store makes the target's first.
    expect(host.callsOf('Makedir')).toEqual([['data/rulesets']])
    // Fetched beside the rule set, then put in its place.
    expect(host.callsOf('Download').map((c) => [c[0], c[1]])).toEqual([['https://r.example/y.srs', 'data/rulesets/y.srs.download']])
    expect(host.files.get('data/rulesets/y.srs')).toBe('SRS2')
    expect(host.files.has('data/rulesets/y.srs.download')).toBe(false)
  })

  it.each([
    ['an error page', { flag: true, status: 404, headers: {}, body: 'Success' }, 'ads : https://r.example/y.srs answered with status 404; the rule set was kept'],
    ['a broken transfer', { flag: false, status: 500, headers: {}, body: 'unexpected EOF' }, 'unexpected EOF'],
  ])('a binary download that ends in %s keeps the rule set and leaves no part behind', async (_, answer, message) => {
    const store = await storeWith(rs({ format: 'binary', url: 'https://r.example/y.srs', path: 'data/rulesets/y.srs', updateTime: 7 }))
    host.files.set('data/rulesets/y.srs', 'GOOD')
    host.answer('Download', (_url: string, path: string) => {
      // The host writes a download whole, whatever its status, or not at all.
      if (answer.flag) host.files.set(path, '<html>not found</html>')
      return answer
    })
    await expect(settle(store.updateRuleset('ID_r'))).rejects.toBe(message)
    expect(host.files.get('data/rulesets/y.srs')).toBe('GOOD')
    expect(host.files.has('data/rulesets/y.srs.download')).toBe(false)
    expect(store.rulesets[0].updateTime).toBe(7)
  })

  it.each([
    ['an error page', { status: 404, headers: { 'Content-Type': ['text/html'] }, body: '<html>Not Found</html>' }],
    ['an error in JSON', { status: 503, headers: { 'Content-Type': ['application/json'] }, body: '{"version":1,"rules":[]}' }],
  ])('a source download answered with %s fails naming the status and keeps the rule set', async (_, answer) => {
    const store = await storeWith(rs({ updateTime: 7 }))
    host.files.set('data/rulesets/ads.json', 'GOOD')
    host.answer('Requests', () => ({ flag: true, ...answer }))
    await expect(settle(store.updateRuleset('ID_r'))).rejects.toBe(`ads : https://r.example/ads.json answered with status ${answer.status}; the rule set was kept`)
    expect(host.files.get('data/rulesets/ads.json')).toBe('GOOD')
    expect(store.rulesets[0].updateTime).toBe(7)
  })

  it.each([
    ['an unknown id', [], 'X', 'X Not Found'],
    ['a disabled one', [rs({ disabled: true })], 'ID_r', 'ads Disabled'],
    ['data without rules', [rs({ type: 'File', url: 'data/bad.json' })], 'ID_r', 'Not a valid ruleset data'],
  ])('fails for %s', async (_, list, id, message) => {
    host.files.set('data/bad.json', '{"version":1}')
    const store = await storeWith(...(list as Ruleset[]))
    await expect(settle(store.updateRuleset(id))).rejects.toBe(message)
    expect(host.files.has('data/rulesets/ads.json')).toBe(false)
  })

  it('rejects a store file that is not valid YAML without writing', async () => {
    host.files.set(RULESETS_FILE, '- {broken')
    await expect(settle(useRulesetsStore().setupRulesets())).rejects.toMatch(RULESETS_FILE)
    expect(host.callsOf('Writefile')).toEqual([])
  })
})

describe('addToRuleSet', () => {
  const file = 'data/rulesets/direct.json'
  it.each([
    ['a missing file starts empty', undefined, [{ domain: ['a.com'] }], [{ domain: ['a.com'] }]],
    [
      'merges without duplicates into the first rule',
      { version: 1, rules: [{ domain: ['a.com'] }, { domain: ['z.com'] }] },
      [{ domain: ['a.com', 'b.com'] }, { ip_cidr: ['1.1.1.1/32'] }],
      [{ domain: ['a.com', 'b.com'], ip_cidr: ['1.1.1.1/32'] }, { domain: ['z.com'] }],
    ],
    [
      'takes domain, else ip_cidr, else process_path',
      { version: 1, rules: [{}] },
      [{ domain: ['d'], ip_cidr: ['i'] }, { process_path: ['p'] }],
      [{ domain: ['d'], process_path: ['p'] }],
    ],
  ])('%s', async (_, before, rules, want) => {
    if (before !== undefined) host.files.set(file, typeof before === 'string' ? before : JSON.stringify(before))
    await settle(addToRuleSet('direct', rules))
    const text = host.files.get(file)!
    expect(JSON.parse(text)).toEqual({ version: 1, rules: want })
    expect(text).toBe(JSON.stringify({ version: 1, rules: want }, null, 2))
  })

  it.each([
    ['not JSON', '{"rules": [', /^data\/rulesets\/direct\.json: Not a valid ruleset data: .*JSON/],
    ['JSON without rules', '{"version": 1}', /^data\/rulesets\/direct\.json: Not a valid ruleset data$/],
  ])('a file that is there but %s fails with the reason and is kept', async (_, text, reason) => {
    host.files.set(file, text)
    await expect(settle(addToRuleSet('direct', [{ domain: ['a.com'] }]))).rejects.toMatch(reason)
    expect(host.files.get(file)).toBe(text)
    expect(host.callsOf('Writefile')).toEqual([])
  })

  it('a file that is there but cannot be read fails with the host\'s text and is kept', async () => {
    host.files.set(file, '{"version": 1, "rules": []}')
    host.answer('Readfile', () => ({ flag: false, data: `open ${file}: permission denied` }))
    await expect(settle(addToRuleSet('direct', [{ domain: ['a.com'] }]))).rejects.toBe(`${file}: open ${file}: permission denied`)
    expect(host.callsOf('Writefile')).toEqual([])
  })

  it.each(['../user', 'a/b', '..'])('refuses the name %s, which would leave the folder', async (name) => {
    await expect(settle(addToRuleSet(name, [{ domain: ['x'] }]))).rejects.toMatch('Invalid rule set name')
    expect(host.callsOf('Writefile')).toEqual([])
  })
})
