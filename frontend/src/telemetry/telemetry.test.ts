import { afterEach, describe, expect, it, vi } from 'vitest'
import * as classifiers from './classifiers'
import { anonymousUserId, profileUserId, sha256Hex, simpleHash } from './hash'
import { addProfileSecrets, clearSecrets, scrubText } from './scrub'
import { SentryService, usableDsn, type SentryClient, type SentryDeps } from './sentry'
import { VpnErrorTracker } from './tracker'

const UUID = '3f2a9c1e-1b2c-4d5e-8f90-a1b2c3d4e5f6'
const keyProfile = (uuid?: string) => ({
  name: 'My key',
  outbounds: [{ outbounds: [{ server: '203.0.113.7', server_port: 443, uuid, tls: { server_name: 'sni.example' }, tag_name: 'tolvex-nl' }] }],
})

describe('user id forms', () => {
  it.each([
    ['', 0],
    ['abc', 96354],
    // wraps to a negative 32-bit value and takes its absolute value
    ['the quick brown fox', Math.abs(
      Array.from('the quick brown fox').reduce((h, c) => (Math.imul(h, 31) + c.charCodeAt(0)) | 0, 0),
    )],
  ])('simpleHash(%j) = %d', (text, want) => expect(simpleHash(text)).toBe(want))

  it('writes abc as 22ci', () => expect(simpleHash('abc').toString(36)).toBe('22ci'))

  it.each([
    ['digest of the user id', keyProfile(UUID), async () => sha256Hex(UUID)],
    ['user_ form without a user id', keyProfile(undefined), async () => 'user_' + simpleHash('203.0.113.7:443:My key').toString(36)],
    ['nothing without an outbound', { name: 'x', outbounds: [] }, async () => undefined],
  ])('%s', async (_, profile, want) => {
    const id = await profileUserId(profile)
    expect(id).toBe(await want())
    expect(id ?? '').not.toContain(UUID)
  })

  it('anon_ form hashes install date, agent, language and screen', () => {
    const d = { installDate: '1700000000000', now: 5, userAgent: 'UA', language: 'ru', screenWidth: 1920, screenHeight: 1080 }
    expect(anonymousUserId(d)).toBe('anon_' + simpleHash('1700000000000UA:ru:1920x1080').toString(36))
    expect(anonymousUserId({ ...d, installDate: null })).toBe('anon_' + simpleHash('5UA:ru:1920x1080').toString(36))
  })
})

describe('classifiers', () => {
  it.each([
    ['auth_failed', 'critical', 'error'],
    ['connection_timeout', 'high', 'error'],
    ['dns_resolution', 'medium', 'warning'],
    ['start_failed', 'low', 'info'],
  ])('%s is %s at level %s', (sub, sev, level) => {
    expect(classifiers.categorizeErrorSeverity(sub)).toBe(sev)
    expect(classifiers.getErrorLevel(sub)).toBe(level)
  })

  it.each([
    ['isRetryableError', ['Dial TCP: Connection Refused'], true],
    ['isRetryableError', [new Error('read TIMEOUT')], true],
    ['isRetryableError', ['bad key'], false],
    ['isAutoFixableConfigError', ['missing_field'], true],
    ['isAutoFixableConfigError', ['invalid_vless_url'], false],
    ['isRecoverableOperation', ['stop_kernel', 'boom'], false],
    ['isRecoverableOperation', ['stop_kernel', 'timeout'], true],
    ['isRecoverableOperation', ['other', 'boom'], true],
    ['requiresRestart', ['helper', 'it did CRASH'], true],
    ['requiresRestart', ['sing-box', 'x'], true],
    ['requiresRestart', ['helper', 'x'], false],
    ['isRollbackPossible', ['check'], false],
    ['isNetworkRecoverable', ['firewall'], false],
    ['isNetworkRecoverable', ['dns'], true],
    ['requiresAdminRights', ['routing'], true],
    ['requiresAdminRights', ['dns'], false],
  ] as const)('%s(%j) = %s', (fn, args, want) => {
    expect((classifiers as unknown as Record<string, (...a: unknown[]) => boolean>)[fn](...args)).toBe(want)
  })
})

describe('scrubbing', () => {
  afterEach(clearSecrets)
  it.each([
    [`vless://${UUID}@203.0.113.7:443?security=reality#x`, 'vless://[redacted]'],
    [`GET https://api.example/v2/user/abcdef/config`, 'GET https://api.example/v2/user/[redacted]/config'],
    [`http://127.0.0.1:5000/?token=s3cr3t&x=1`, 'http://127.0.0.1:5000/?token=[redacted]&x=1'],
    [`id ${UUID} failed`, 'id [redacted] failed'],
  ])('%s', (text, want) => expect(scrubText(text)).toBe(want))

  it('cuts known secrets of a profile', () => {
    addProfileSecrets({ experimental: { clash_api: { secret: 'ID_k3x9q' } }, outbounds: [{ uuid: 'plain-user-id' }] })
    expect(scrubText('Bearer=ID_k3x9q user plain-user-id')).toBe('Bearer=[redacted] user [redacted]')
  })
})

/** Records the calls the service makes on the client (the real client is tested against a collector stand-in). */
function recordingClient() {
  const sent: Array<{ kind: string; value: unknown; scope: Record<string, unknown> }> = []
  const users: unknown[] = []
  const contexts: Record<string, unknown> = {}
  let scope: Record<string, unknown> = {}
  const scopeApi = {
    setLevel: (l: string) => (scope.level = l),
    setTag: (k: string, v: string) => (scope[`tag:${k}`] = v),
    setContext: (k: string, v: unknown) => (scope[`ctx:${k}`] = v),
    setFingerprint: (f: string[]) => (scope.fingerprint = f),
    setExtra: (k: string, v: unknown) => (scope[`extra:${k}`] = v),
  }
  const client = {
    init: vi.fn(),
    getDefaultIntegrations: () => [],
    withScope: (cb: (s: unknown) => void) => {
      scope = {}
      cb(scopeApi)
    },
    captureException: (e: unknown) => sent.push({ kind: 'exception', value: (e as Error).message, scope }),
    captureMessage: (m: string) => sent.push({ kind: 'message', value: m, scope }),
    addBreadcrumb: vi.fn(),
    setUser: (u: unknown) => users.push(u),
    setContext: (k: string, v: unknown) => (contexts[k] = v),
  }
  return { client: client as unknown as SentryClient, sent, users, contexts, raw: client }
}

function memoryStorage(): Storage {
  const m = new Map<string, string>()
  return {
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => void m.set(k, String(v)),
    removeItem: (k) => void m.delete(k),
    clear: () => m.clear(),
    key: (i) => [...m.keys()][i] ?? null,
    get length() {
      return m.size
    },
  }
}

function service(over: Partial<SentryDeps> = {}) {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
  const rec = recordingClient()
  const storage = memoryStorage()
  const loadClient = vi.fn(async () => rec.client)
  const deps: SentryDeps = {
    client: loadClient,
    dsn: async () => 'https://0123456789abcdef0123456789abcdef@errors.example/7',
    appVersion: async () => 'v1.1',
    profiles: async () => [],
    storage: () => storage,
    ...over,
  }
  return { s: new SentryService(deps), rec, storage, loadClient }
}

describe('SentryService', () => {
  it.each([
    ['', false, false],
    ['https://k@e.example/1', false, true],
    ['http://k@127.0.0.1:9/1', false, false],
    ['http://k@127.0.0.1:9/1', true, true],
    ['not a url', true, false],
  ])('usableDsn(%j, dev %s) = %s', (dsn, dev, want) => expect(usableDsn(dsn, dev)).toBe(want))

  it('stays inactive without a DSN, never loads the client and only writes to the console', async () => {
    const { s, rec, loadClient } = service({ dsn: async () => '' })
    await s.ready
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    s.logVpnError({ type: 'config', subtype: 'x', message: 'm' })
    s.logEvent('vpn_connected', {})
    expect(s.isInitialized).toBe(false)
    expect(loadClient).not.toHaveBeenCalled()
    expect(rec.raw.init).not.toHaveBeenCalled()
    expect(rec.sent).toEqual([])
    expect(err).toHaveBeenCalledWith('VPN Error [config/x]:', 'm', undefined)
  })

  it('a client that fails to load leaves the service inactive, with the reason on the console', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { s } = service({ client: async () => Promise.reject(new Error('chunk not found')) })
    await s.ready
    expect(s.isInitialized).toBe(false)
    expect(err).toHaveBeenCalledWith('Failed to initialize Sentry:', new Error('chunk not found'))
  })

  it('first run without a key takes the anon_ form, later runs reuse it', async () => {
    const { s, storage } = service()
    await s.ready
    expect(s.userId()).toMatch(/^anon_[0-9a-z]+$/)
    expect(storage.getItem('sentry_user_id')).toBe(s.userId())
    const again = new SentryService({ client: async () => recordingClient().client, dsn: async () => '', appVersion: async () => 'x', profiles: async () => [keyProfile(UUID)], storage: () => storage })
    await again.ready
    expect(again.userId()).toBe(s.userId())
  })

  it('learns the key secrets at start even when the user id was stored before', async () => {
    const storage = memoryStorage()
    storage.setItem('sentry_user_id', 'anon_abc')
    const profile = { ...keyProfile('plain-user-id'), experimental: { clash_api: { secret: 'ID_s3cr3tz' } } }
    const { s } = service({ storage: () => storage, profiles: async () => [profile] })
    await s.ready
    expect(s.userId()).toBe('anon_abc')
    expect(scrubText('ws://127.0.0.1:20123/traffic ID_s3cr3tz plain-user-id')).toBe('ws://127.0.0.1:20123/traffic [redacted] [redacted]')
    clearSecrets()
  })

  it('saving a key reports the user once, with the digest', async () => {
    const { s, rec, loadClient } = service()
    await s.ready
    expect(loadClient).toHaveBeenCalledTimes(1)
    await s.updateUserIdFromProfile(keyProfile(UUID))
    await s.updateUserIdFromProfile(keyProfile(UUID))
    expect(rec.users).toHaveLength(1)
    expect(rec.users[0]).toMatchObject({ id: await sha256Hex(UUID), user_type: 'registered', has_vpn_uuid: true, tag_name: 'tolvex-nl' })
    expect(JSON.stringify(rec.users)).not.toContain(UUID)
  })

  it('a failed connect goes out at level info and as connection_start_failed', async () => {
    const { s, rec } = service()
    await s.ready
    const analytics: Array<[string, string]> = []
    const tracker = new VpnErrorTracker(() => s, (n, m) => analytics.push([n, m]))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const conn = { protocol: 'vless', serverIP: '203.0.113.7', port: 443, attempt: 1 }
    tracker.trackConnectionError('start_failed', new Error('exit status 1'), conn, { appVersion: 'v1.1' })
    expect(analytics).toEqual([['connection_start_failed', `exit status 1 - Context: ${JSON.stringify({ ...conn, appVersion: 'v1.1' })}`]])
    expect(rec.sent).toHaveLength(1)
    expect(rec.sent[0].value).toBe('[connection/start_failed] exit status 1')
    expect(rec.sent[0].scope).toMatchObject({
      level: 'info',
      'tag:error_type': 'connection',
      'tag:error_subtype': 'start_failed',
      fingerprint: ['connection_start_failed', 'vless'],
      'ctx:serverIP': { value: '203.0.113.7' },
      'ctx:error_severity': { value: 'low' },
      'ctx:retry_possible': { value: false },
    })
    expect(rec.contexts.vpn_session).toEqual({ status: 'error', serverIP: '203.0.113.7', protocol: 'vless' })
  })

  it.each([
    ['trackConfigError', ['invalid_vless_url', 'Invalid VLESS URL format', { configFormat: 'vless', validationErrors: 'Invalid VLESS URL format' }], 'config_invalid_vless_url', '[config/invalid_vless_url] Invalid VLESS URL format', 'warning', ['config_invalid_vless_url', 'vless']],
    ['trackOperationError', ['stop_kernel', 'boom', {}, { processName: 'sing-box' }], 'operation_stop_kernel', '[operation/stop_kernel] boom', 'error', ['operation_stop_kernel', 'sing-box']],
    ['trackProcessError', ['helper', 'gone', { memoryUsage: 5 }], 'process_helper', '[system/process_helper] gone', 'warning', ['process_error', 'helper']],
    ['trackUpdateError', ['install', 'refused', { currentVersion: 'v1.1' }], 'update_install', '[update/install] refused', 'error', ['update_install', 'v1.1']],
    ['trackUpdateError', ['check', 'offline'], 'update_check', '[update/check] offline', 'warning', ['update_check', 'unknown']],
    ['trackNetworkError', ['dns', 'no route'], 'network_dns', '[network/dns] no route', 'error', ['network_dns', 'unknown']],
  ] as const)('%s %j', async (op, args, analyticsName, message, level, fingerprint) => {
    const { s, rec } = service()
    await s.ready
    const names: string[] = []
    const tracker = new VpnErrorTracker(() => s, (n) => names.push(n))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    ;(tracker as unknown as Record<string, (...a: unknown[]) => void>)[op](...args)
    expect(names).toEqual([analyticsName])
    expect(rec.sent[0]).toMatchObject({ value: message, scope: { level, fingerprint } })
  })

  it('system info reads unknown when the host does not answer', async () => {
    const { installFakeHost } = await import('../test/fakeHost')
    installFakeHost().answer('GetEnv', () => {
      throw new Error('no host')
    })
    const info = await new VpnErrorTracker(() => undefined, () => {}).getSystemInfo()
    expect(info).toEqual({ osVersion: 'unknown', arch: 'unknown', appVersion: 'unknown', x64Level: 0 })
  })
})
