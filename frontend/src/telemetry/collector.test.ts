// The real Sentry browser client against a loopback collector stand-in: the
// DSN arrives as the host's dev-mode settings override would deliver it (an
// http DSN is accepted only because the host says dev mode is on). The host is
// the in-memory fake; the collector is a real HTTP server.
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import * as Sentry from '@sentry/vue'
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { installFakeHost } from '../test/fakeHost'
import { sha256Hex } from './hash'
import { clearSecrets } from './scrub'
import { pageSentryDeps, SentryService } from './sentry'
import { VpnErrorTracker } from './tracker'

const UUID = '3f2a9c1e-1b2c-4d5e-8f90-a1b2c3d4e5f6'
const SECRET = 'ID_q7w8e9r0'
const LINK = `vless://${UUID}@203.0.113.7:443?security=reality&sni=sni.example#tolvex-nl`
const PUBLIC_KEY = '0123456789abcdef0123456789abcdef'

const PROFILES = `- name: tolvex-nl
  experimental:
    clash_api:
      secret: ${SECRET}
  outbounds:
    - outbounds:
        - server: 203.0.113.7
          server_port: 443
          uuid: ${UUID}
          tag_name: tolvex-nl
          tls:
            server_name: sni.example
`

interface SentryEvent {
  exception?: { values?: Array<{ type?: string; value?: string }> }
  tags?: Record<string, string>
  contexts?: Record<string, Record<string, unknown>>
  fingerprint?: string[]
  level?: string
  user?: { id?: string }
}

const envelopes: string[] = []
const paths: string[] = []
let server: Server

beforeAll(async () => {
  server = createServer((req, res) => {
    const chunks: Buffer[] = []
    req.on('data', (c: Buffer) => chunks.push(c))
    req.on('end', () => {
      paths.push(req.url ?? '')
      envelopes.push(Buffer.concat(chunks).toString('utf8'))
      res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*' })
      res.end('{}')
    })
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
})

afterAll(async () => {
  await Sentry.close(2000)
  clearSecrets()
  await new Promise((resolve) => server.close(resolve))
})

/** Error events in the envelopes received so far. */
function events(): SentryEvent[] {
  const out: SentryEvent[] = []
  for (const env of envelopes) {
    const lines = env.split('\n')
    for (let i = 1; i + 1 < lines.length; i += 2) {
      const header = JSON.parse(lines[i]) as { type?: string }
      if (header.type === 'event') out.push(JSON.parse(lines[i + 1]) as SentryEvent)
    }
  }
  return out
}

async function eventWith(text: string): Promise<SentryEvent> {
  await vi.waitFor(
    () => {
      if (!events().some((e) => e.exception?.values?.some((v) => v.value?.includes(text)))) throw new Error(`no event with ${text}`)
    },
    { timeout: 5000, interval: 50 },
  )
  return events().find((e) => e.exception?.values?.some((v) => v.value?.includes(text)))!
}

describe('error reports reach a collector', () => {
  it('sends the connection, configuration and rejection reports with their names and without secrets', async () => {
    const port = (server.address() as AddressInfo).port
    const host = installFakeHost()
    host.answer('IsDevMode', () => true)
    host.answer('GetAppVersion', () => 'v1.1')
    host.answer('GetBuildSettings', () => ({ sentryDsn: `http://${PUBLIC_KEY}@127.0.0.1:${port}/7` }))
    host.files.set('data/profiles.yaml', PROFILES)
    localStorage.clear()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'log').mockImplementation(() => {})

    const service = new SentryService(pageSentryDeps())
    await service.ready
    expect(service.isInitialized).toBe(true)
    const tracker = new VpnErrorTracker(() => service, () => {})

    tracker.trackConnectionError(
      'start_failed',
      new Error(`core exited; key ${LINK}`),
      { protocol: 'vless', serverIP: '203.0.113.7', port: 443, attempt: 1, connectionDuration: 12 },
      { appVersion: 'v1.1', osVersion: 'linux' },
    )
    tracker.trackConfigError(
      'invalid_vless_url',
      'Invalid VLESS URL format',
      { configSource: 'local', configFormat: 'vless', configSize: LINK.length, validationErrors: `Invalid VLESS URL format: ${LINK}` },
      { appVersion: 'v1.1', osVersion: 'linux' },
    )
    // An unhandled rejection as the shell's global handler reports it.
    tracker.trackOperationError(
      'unhandled_promise_rejection',
      new Error(`GET http://127.0.0.1:20123/proxies?secret=${SECRET} failed`),
      { operationStep: 'async_operation', expectedBehavior: 'promise_resolution' },
      undefined,
      { appVersion: service.appVersion(), osVersion: navigator.userAgent },
    )

    const conn = await eventWith('[connection/start_failed]')
    expect(conn.level).toBe('info')
    expect(conn.tags).toMatchObject({
      error_type: 'connection',
      error_subtype: 'start_failed',
      platform: 'desktop',
      app_type: 'vpn_client',
      os: 'windows',
      architecture: 'x64',
    })
    expect(conn.fingerprint).toEqual(['connection_start_failed', 'vless'])
    expect(conn.contexts?.error_severity).toEqual({ value: 'low' })
    expect(conn.contexts?.vpn).toMatchObject({ status: 'unknown' })
    expect(conn.user?.id).toBe(await sha256Hex(UUID))

    const config = await eventWith('[config/invalid_vless_url] Invalid VLESS URL format')
    expect(config.level).toBe('warning')
    expect(config.fingerprint).toEqual(['config_invalid_vless_url', 'vless'])
    expect(config.contexts?.configSource).toEqual({ value: 'local' })
    expect(config.contexts?.auto_fixable).toEqual({ value: false })

    const rejection = await eventWith('[operation/unhandled_promise_rejection]')
    expect(rejection.level).toBe('warning')
    expect(rejection.tags?.error_subtype).toBe('unhandled_promise_rejection')
    expect(rejection.contexts?.operationStep).toEqual({ value: 'async_operation' })
    // The connect failure above set the session state the later events carry.
    expect(rejection.contexts?.vpn).toMatchObject({ status: 'error', server_ip: '203.0.113.7', protocol: 'vless' })

    expect(paths.every((p) => p.startsWith('/api/7/envelope/'))).toBe(true)
    const raw = envelopes.join('\n')
    for (const secret of [UUID, SECRET, 'vless://' + UUID]) expect(raw).not.toContain(secret)
  })
})
