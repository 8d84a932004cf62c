import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { parse, stringify } from 'yaml'
import { alphaProfile, settle } from '../kernel/testFixtures'
import type { Profile } from '../kernel/profile'
import { fail, installFakeHost, type FakeHost } from '../test/fakeHost'
import { resetFeedbackServices, setFeedbackServices } from '../kernel/feedback'
import { PROFILES_FILE, useProfilesStore } from './profiles'

let host: FakeHost
let alerts: string[][]

const TIP = ['Tip', 'The old profiles have been upgraded. Please adjust manually if necessary.']

function profile(id: string, name = id): Profile {
  return { ...alphaProfile(), id, name }
}

// A profile of the older layout (no `route`), trimmed to what the upgrade reads.
function oldProfile(id: string) {
  return {
    id,
    name: `old ${id}`,
    generalConfig: { mode: 'rule', 'mixed-port': 20112, 'log-level': 'info' },
    advancedConfig: { port: 0, 'socks-port': 0, secret: 's', profile: {} },
    tunConfig: { enable: false },
    dnsConfig: {},
    rulesConfig: [],
    dnsRulesConfig: [],
    proxyGroupsConfig: [],
  }
}

const writes = () => host.callsOf('Writefile').filter(([path]) => path === PROFILES_FILE)
const stored = () => parse(host.files.get(PROFILES_FILE) ?? '') as Profile[]

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  host = installFakeHost()
  alerts = []
  setFeedbackServices({ alert: async (title: string, text: string) => alerts.push([title, text]) })
})

afterEach(() => {
  resetFeedbackServices()
  vi.useRealTimers()
})

describe('setupProfiles', () => {
  it('starts empty without a file and writes nothing', async () => {
    const store = useProfilesStore()
    await settle(store.setupProfiles())
    expect(store.profiles).toEqual([])
    expect(writes()).toEqual([])
    expect(alerts).toEqual([])
  })

  it('loads a current file as it is, giving DNS rules without invert a false one', async () => {
    const p = profile('ID_a')
    delete (p.dns.rules[1] as any).invert
    host.files.set(PROFILES_FILE, stringify([p]))
    const store = useProfilesStore()
    await settle(store.setupProfiles())
    expect(store.profiles.map((x) => x.id)).toEqual(['ID_a'])
    expect(store.profiles[0].dns.rules[1].invert).toBe(false)
    expect(writes()).toEqual([])
  })

  it.each([
    ['not YAML', 'profiles: [unclosed'],
    ['not a list', 'id: ID_a\nname: a\n'],
  ])('fails on a file that is %s and leaves it alone', async (_, text) => {
    host.files.set(PROFILES_FILE, text)
    const store = useProfilesStore()
    await expect(settle(store.setupProfiles())).rejects.toBeDefined()
    expect(host.files.get(PROFILES_FILE)).toBe(text)
    expect(writes()).toEqual([])
  })

  it('upgrades old profiles, keeps the first of two with one id and alerts once', async () => {
    host.files.set(PROFILES_FILE, stringify([profile('ID_a', 'first'), profile('ID_a', 'second'), oldProfile('ID_old')]))
    const store = useProfilesStore()
    await settle(store.setupProfiles())
    expect(store.profiles.map((x) => [x.id, x.name])).toEqual([
      ['ID_a', 'first'],
      ['ID_old', 'old ID_old'],
    ])
    expect(store.profiles[1].route).toBeDefined()
    expect(writes()).toHaveLength(1)
    expect(stored().map((x) => x.name)).toEqual(['first', 'old ID_old'])
    expect(alerts).toEqual([TIP])
  })

  it('appends the backup file, upgraded, and marks it done once saved', async () => {
    host.files.set(PROFILES_FILE, stringify([profile('ID_a')]))
    host.files.set('data/.cache/profiles-backup.yaml', stringify([oldProfile('ID_b'), oldProfile('ID_a')]))
    const store = useProfilesStore()
    await settle(store.setupProfiles())
    expect(store.profiles.map((x) => x.id)).toEqual(['ID_a', 'ID_b'])
    expect(host.files.has('data/.cache/profiles-backup.yaml')).toBe(false)
    expect(host.files.has('data/.cache/profiles-backup.yaml.done')).toBe(true)
    expect(stored().map((x) => x.id)).toEqual(['ID_a', 'ID_b'])
    expect(alerts).toEqual([TIP])
  })

  it('keeps the backup file when the upgraded list cannot be saved', async () => {
    host.files.set('data/.cache/profiles-backup.yaml', stringify([oldProfile('ID_b')]))
    host.answer('Writefile', () => fail('disk full'))
    const store = useProfilesStore()
    await expect(settle(store.setupProfiles())).rejects.toBe('disk full')
    expect(host.files.has('data/.cache/profiles-backup.yaml')).toBe(true)
    expect(alerts).toEqual([])
  })

  it('leaves a broken backup file where it is and loads the rest', async () => {
    host.files.set(PROFILES_FILE, stringify([profile('ID_a')]))
    host.files.set('data/.cache/profiles-backup.yaml', '[{broken')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const store = useProfilesStore()
    await settle(store.setupProfiles())
    expect(store.profiles.map((x) => x.id)).toEqual(['ID_a'])
    expect(host.files.get('data/.cache/profiles-backup.yaml')).toBe('[{broken')
    expect(warn).toHaveBeenCalled()
    expect(alerts).toEqual([])
  })
})

describe('changes and their undo', () => {
  async function loaded(...ids: string[]) {
    host.files.set(PROFILES_FILE, stringify(ids.map((id) => profile(id))))
    const store = useProfilesStore()
    await settle(store.setupProfiles())
    return store
  }

  it('saves after the last of several quick changes, once', async () => {
    const store = await loaded()
    const a = store.addProfile(profile('ID_a'))
    await vi.advanceTimersByTimeAsync(60)
    const b = store.addProfile(profile('ID_b'))
    await settle(Promise.all([a, b]))
    expect(writes()).toHaveLength(1)
    expect(stored().map((x) => x.id)).toEqual(['ID_a', 'ID_b'])
  })

  it.each<[string, (s: ReturnType<typeof useProfilesStore>) => Promise<unknown>]>([
    ['add', (s) => s.addProfile(profile('ID_new'))],
    ['edit', (s) => s.editProfile('ID_b', profile('ID_b', 'renamed'))],
    ['delete', (s) => s.deleteProfile('ID_b')],
  ])('a failed save undoes the %s and throws the host text', async (_, change) => {
    const store = await loaded('ID_a', 'ID_b', 'ID_c')
    const before = JSON.parse(JSON.stringify(store.profiles))
    host.answer('Writefile', () => fail('open data/profiles.yaml: read-only file system'))
    await expect(settle(change(store))).rejects.toBe('open data/profiles.yaml: read-only file system')
    expect(store.profiles).toEqual(before)
  })

  it('editing or deleting an unknown id does nothing', async () => {
    const store = await loaded('ID_a')
    await settle(store.editProfile('ID_x', profile('ID_x')))
    await settle(store.deleteProfile('ID_x'))
    expect(store.profiles.map((x) => x.id)).toEqual(['ID_a'])
    expect(writes()).toEqual([])
    expect(store.getProfileById('ID_a')?.id).toBe('ID_a')
    expect(store.getProfileById('ID_x')).toBeUndefined()
  })

  it('writes the list so that it reads back the same', async () => {
    const store = await loaded()
    const p = profile('ID_a')
    p.script.code = 'const onGenerate = async (config) => {\n  // a long comment line that goes on and on and on past any folding width the writer might pick\n  return config\n}\n'
    await settle(store.addProfile(p))
    expect(stored()).toEqual([p])
  })
})
