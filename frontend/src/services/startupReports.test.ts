// The start-up's reports carry the contexts the error reports are read by.
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { buildSettings } from '../settings'
import { installFakeHost, type FakeHost } from '../test/fakeHost'
import { messages } from './message'
import { handleLaunchArgs, refreshApiDomain } from './startup'
import { overrideStore } from './stores'
import { resetTelemetry, setTelemetry } from './telemetry'

let host: FakeHost
let reports: unknown[][]

beforeEach(() => {
  host = installFakeHost()
  host.answer('GetBuildSettings', () => ({}))
  setActivePinia(createPinia())
  reports = []
  vi.spyOn(console, 'error').mockImplementation(() => {})
  setTelemetry({
    trackNetworkError: (...a: unknown[]) => void reports.push(['network', ...a]),
    trackConfigError: (...a: unknown[]) => void reports.push(['config', ...a]),
    getSystemInfo: () => ({ appVersion: '1.1', osVersion: 'linux' }),
    fetchApiDomainSetting: () => 'https://api-fallback.tolvex.example',
  })
})

afterEach(() => {
  resetTelemetry()
  overrideStore('subscribes', undefined)
  messages.splice(0)
  vi.restoreAllMocks()
})

describe('start-up reports', () => {
  it('the API host goes to the host; a refused hand-over is the network error "dns" with the resolvers', async () => {
    host.answer('UpdateAPIDomainFromJS', () => null)
    await refreshApiDomain()
    expect(host.callsOf('UpdateAPIDomainFromJS')).toEqual([['https://api-fallback.tolvex.example']])
    expect(reports).toEqual([])

    host.answer('UpdateAPIDomainFromJS', () => {
      throw new Error('invalid API host')
    })
    await refreshApiDomain()
    expect(reports).toEqual([
      [
        'network',
        'dns',
        'invalid API host',
        { dnsServers: buildSettings().publicResolvers, localIP: 'unknown' },
        { appVersion: '1.1', osVersion: 'linux', networkAdapter: 'unknown' },
      ],
    ])
  })

  it.each([
    [
      'a link without "url"',
      'tolvex://import-remote-profile#Home',
      null,
      ['config', 'import_url_missing', new Error('URL parameter missing in import profile'), { configSource: 'import', profileId: 'Home' }, { appVersion: '1.1' }],
      'URL missing',
    ],
    [
      'a failed import',
      'tolvex://import-remote-profile?url=https%3A%2F%2Fsub.example%2Fs#Home',
      'fetch failed: 404',
      [
        'config',
        'import_subscribe_failed',
        'fetch failed: 404',
        { configSource: 'import', configFormat: 'vless', profileId: 'Home', validationErrors: 'fetch failed: 404' },
        { appVersion: '1.1' },
      ],
      'Import failed',
    ],
  ])('%s', async (_what, link, failure, report, shown) => {
    overrideStore('subscribes', {
      importSubscribe: async () => {
        throw failure
      },
    })
    await handleLaunchArgs([link])
    expect(reports).toEqual([report])
    expect(messages.map((m) => m.content)).toEqual([shown])
  })
})
