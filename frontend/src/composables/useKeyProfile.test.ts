import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { parse, stringify } from 'yaml'
import { alphaProfile, KEY_LINK, PBK, settle, UUID } from '../kernel/testFixtures'
import type { Profile, VlessServer } from '../kernel/profile'
import { PROFILES_FILE, useProfilesStore } from '../stores/profiles'
import { fail, installFakeHost, type FakeHost } from '../test/fakeHost'
import { VpnError } from '../utils'
import { setLocale } from '../lang'
import { setConfigErrorTracker, useKeyProfile } from './useKeyProfile'

let host: FakeHost
let reports: Array<{ kind: string; error: unknown; config: Record<string, unknown>; system: Record<string, unknown> }>

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  host = installFakeHost()
  reports = []
  setConfigErrorTracker({
    trackConfigError: (kind, error, config, system) => reports.push({ kind, error, config, system }),
    getSystemInfo: async () => ({ appVersion: 'v1.1', osVersion: 'linux' }),
  })
  setLocale('en')
})

afterEach(() => {
  setConfigErrorTracker(undefined)
  setLocale('ru')
  vi.useRealTimers()
})

const stored = () => parse(host.files.get(PROFILES_FILE) ?? '[]') as Profile[]
const server = (p: Profile) => p.outbounds[0].outbounds[0] as VlessServer

async function withProfiles(...profiles: Profile[]) {
  host.files.set(PROFILES_FILE, stringify(profiles))
  await settle(useProfilesStore().setupProfiles())
  return useKeyProfile()
}

async function withKey(link = KEY_LINK) {
  const key = await withProfiles()
  await settle(key.saveProfile(link))
  host.calls.length = 0
  return key
}

describe('saveProfile and deleteProfile', () => {
  it('replaces three profiles with the key profile', async () => {
    const key = await withProfiles(...['ID_a', 'ID_b', 'ID_c'].map((id) => ({ ...alphaProfile(), id })))
    await expect(settle(key.saveProfile(KEY_LINK))).resolves.toBe(true)
    expect(stored().map((p) => p.id)).toEqual(['ID_Tolvex'])
    expect(key.currentKey.value).toBe(KEY_LINK)
    expect(key.serverIP.value).toBe('203.0.113.7')
    // Each deletion waits for its save, so no two writes overlap.
    expect(host.callsOf('Writefile')).toHaveLength(4)
    expect(reports).toEqual([])
  })

  it('a new key keeps the controller secret a running core was started with', async () => {
    const key = await withKey()
    const secret = stored()[0].experimental.clash_api!.secret
    expect(secret).toMatch(/^ID_/)
    await settle(key.saveProfile(KEY_LINK.replace('203.0.113.7', '203.0.113.8')))
    expect(server(stored()[0]).server).toBe('203.0.113.8')
    expect(stored()[0].experimental.clash_api!.secret).toBe(secret)
  })

  it('deletes every profile', async () => {
    const key = await withProfiles(...['ID_a', 'ID_b', 'ID_c'].map((id) => ({ ...alphaProfile(), id })))
    await expect(settle(key.deleteProfile())).resolves.toBe(true)
    expect(stored()).toEqual([])
    expect(key.currentKey.value).toBe('')
    expect(key.serverIP.value).toBe('')
  })

  it.each([
    ['no "@"', 'vless://203.0.113.7:443?sni=x'],
    ['no port', `vless://${UUID}@203.0.113.7?sni=x`],
    ['a bracketed IPv6 address', `vless://${UUID}@[2001:db8::1]:443`],
    ['another scheme', 'https://example.com'],
  ])('refuses a link with %s, reports twice and changes nothing', async (_, link) => {
    const key = await withKey()
    const before = host.files.get(PROFILES_FILE)
    const error = await settle(key.saveProfile(link)).catch((e) => e)
    expect(error).toBeInstanceOf(Error)
    expect(error.message).toBe('Invalid VLESS URL')
    await vi.waitFor(() => expect(reports).toHaveLength(2))
    expect(reports.map((r) => [r.kind, (r.error as Error).message, r.config, r.system])).toEqual([
      ['invalid_vless_url', 'Invalid VLESS URL format',
        { configSource: 'local', configFormat: 'vless', configSize: link.length, validationErrors: ['Invalid VLESS URL format'] },
        { appVersion: 'v1.1', osVersion: 'linux' }],
      ['save_profile_failed', 'Invalid VLESS URL',
        { configSource: 'local', configFormat: 'vless', configSize: link.length },
        { appVersion: 'v1.1', osVersion: 'linux' }],
    ])
    expect(host.files.get(PROFILES_FILE)).toBe(before)
    expect(host.callsOf('Writefile')).toEqual([])
    expect(key.currentKey.value).toBe(KEY_LINK)
  })

  it('reports a failed deletion and throws the host text', async () => {
    const key = await withKey()
    host.answer('Writefile', () => fail('disk full'))
    await expect(settle(key.deleteProfile())).rejects.toBe('disk full')
    await vi.waitFor(() => expect(reports.map((r) => [r.kind, r.config])).toEqual([['delete_profile_failed', { configSource: 'local' }]]))
    expect(useProfilesStore().profiles).toHaveLength(1)
  })

  it('follows the store: currentKey is the rebuilt link of the first profile', async () => {
    const key = await withKey(`vless://${UUID}@h.example:443#Tolvex%20DE`)
    const rebuilt = `vless://${UUID}@h.example:443?security=reality&sni=&alpn=&type=tcp&flow=&encryption=none#Tolvex%20DE`
    expect(key.getCurrentKey()).toBe(rebuilt)
    const other = useKeyProfile()
    expect(other.currentKey.value).toBe(rebuilt)
    await settle(useProfilesStore().deleteProfile('ID_Tolvex'))
    expect(other.currentKey.value).toBe('')
  })
})

describe('updateConfigFromServer', () => {
  const same = { uuid: UUID, server_ip: '203.0.113.7', sni: 'www.example.com', fp: 'chrome', pbk: PBK }

  it.each<[string, Record<string, string>, (link: string) => string]>([
    ['a new address', { ...same, server_ip: '198.51.100.9' }, (l) => l.replace('@203.0.113.7:', '@198.51.100.9:')],
    ['a new user id', { ...same, uuid: 'a1b2c3d4-0000-4000-8000-000000000001' },
      (l) => l.replace(UUID, 'a1b2c3d4-0000-4000-8000-000000000001')],
    ['new TLS values', { ...same, sni: 'cdn.example', fp: 'firefox', pbk: 'NEWKEY' },
      (l) => l.replace('sni=www.example.com', 'sni=cdn.example').replace('fp=chrome', 'fp=firefox').replace(PBK, 'NEWKEY')],
    ['empty values besides a new address', { uuid: UUID, server_ip: '198.51.100.9', sni: '', fp: '', pbk: '' },
      (l) => l.replace('@203.0.113.7:', '@198.51.100.9:')],
  ])('rewrites the key for %s', async (_, answer, expectedLink) => {
    const key = await withKey()
    host.answer('GetUserConfig', () => answer)
    await expect(settle(key.updateConfigFromServer())).resolves.toBe(true)
    expect(host.callsOf('GetUserConfig')).toEqual([[UUID]])
    expect(key.currentKey.value).toBe(expectedLink(KEY_LINK))
    const s = server(stored()[0])
    expect(s.server).toBe(answer.server_ip || '203.0.113.7')
    expect(s.uuid).toBe(answer.uuid)
  })

  it('sets a value the stored key lacks', async () => {
    const key = await withKey(`vless://${UUID}@203.0.113.7:443?type=tcp#Tolvex`)
    host.answer('GetUserConfig', () => ({ uuid: UUID, server_ip: '', sni: 'cdn.example', fp: 'chrome', pbk: PBK }))
    await expect(settle(key.updateConfigFromServer())).resolves.toBe(true)
    const s = server(stored()[0])
    expect([s.tls!.server_name, s.tls!.utls.fingerprint, s.tls!.reality.public_key]).toEqual(['cdn.example', 'chrome', PBK])
    expect(key.currentKey.value.startsWith(`vless://${UUID}@203.0.113.7:443?`)).toBe(true)
  })

  it.each<[string, unknown]>([
    ['the stored values', same],
    ['only empty values', { uuid: '', server_ip: '', sni: '', fp: '', pbk: '' }],
    ['nothing', null],
  ])('gives false and writes nothing for an answer with %s', async (_, answer) => {
    const key = await withKey()
    host.answer('GetUserConfig', () => answer)
    await expect(settle(key.updateConfigFromServer())).resolves.toBe(false)
    expect(host.callsOf('Writefile')).toEqual([])
  })

  it('gives false without a profile and asks nothing', async () => {
    const key = await withProfiles()
    await expect(settle(key.updateConfigFromServer())).resolves.toBe(false)
    expect(host.callsOf('GetUserConfig')).toEqual([])
  })

  it('stops with the inactive-key error on a 404 for a Tolvex key', async () => {
    const key = await withKey()
    host.answer('GetUserConfig', () => {
      throw new Error('404: key inactive')
    })
    const error = await settle(key.updateConfigFromServer()).catch((e) => e)
    expect(error).toBeInstanceOf(VpnError)
    expect(error).toMatchObject({ name: 'VpnError', code: 404, message: 'Your key is inactive.<br/>Please contact support.' })
    await vi.waitFor(() => expect(reports.map((r) => [r.kind, r.config])).toEqual([
      ['update_config_failed', { configSource: 'server', configFormat: 'vless' }],
    ]))
    expect(host.callsOf('Writefile')).toEqual([])
  })

  it.each([
    ['a 404 for a key whose name lacks "tolvex"', '404: key inactive', `vless://${UUID}@203.0.113.7:443#Other`],
    ['a 500 for another key', '500: server error', `vless://${UUID}@203.0.113.7:443`],
  ])('gives false, unreported, for %s', async (_, text, link) => {
    const key = await withKey(link)
    host.answer('GetUserConfig', () => {
      throw new Error(text)
    })
    await expect(settle(key.updateConfigFromServer())).resolves.toBe(false)
    await vi.advanceTimersByTimeAsync(100)
    expect(reports).toEqual([])
  })

  it('reports other service failures of a Tolvex key with the digest of its user id, and goes on', async () => {
    const key = await withKey()
    host.answer('GetUserConfig', () => {
      throw new Error('429: rate limit')
    })
    await expect(settle(key.updateConfigFromServer())).resolves.toBe(false)
    await vi.waitFor(() => expect(reports).toHaveLength(1))
    const digest = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(UUID))),
      (b) => b.toString(16).padStart(2, '0')).join('')
    expect(reports[0]).toMatchObject({
      kind: 'server_error',
      config: { configSource: 'server', configFormat: 'vless', profileId: digest, validationErrors: ['429: rate limit'] },
    })
    expect(JSON.stringify(reports[0].config)).not.toContain(UUID)
  })

  it('reports and throws a failed save of the rewritten key', async () => {
    const key = await withKey()
    host.answer('GetUserConfig', () => ({ ...same, server_ip: '198.51.100.9' }))
    host.answer('Writefile', () => fail('disk full'))
    await expect(settle(key.updateConfigFromServer())).rejects.toBe('disk full')
    await vi.waitFor(() => expect(reports.map((r) => r.kind)).toEqual(['save_profile_failed', 'update_config_failed']))
  })
})
