import { afterEach, describe, expect, it, vi } from 'vitest'
import { buildSettings } from '../settings'
import { analyticsDeps, type FirebaseClient, fetchApiDomainSetting, initAnalytics, isConfigured, logAnalyticsError, resetAnalyticsForTests, withDeadline } from './analytics'

const realSettings = analyticsDeps.settings
const realLoadClient = analyticsDeps.loadClient

afterEach(() => {
  analyticsDeps.settings = realSettings
  analyticsDeps.loadClient = realLoadClient
  resetAnalyticsForTests()
})

const FULL = {
  apiKey: 'AIzaSyA-0000000000000000000000000000000',
  authDomain: 'p.firebaseapp.com',
  projectId: 'p',
  storageBucket: 'p.firebasestorage.app',
  messagingSenderId: '123456789012',
  appId: '1:123456789012:web:0123456789abcdef012345',
  measurementId: 'G-ABCDEFGHIJ',
}

describe('analytics', () => {
  it.each([
    ['empty (the checked-in settings)', {}, false],
    ['one field missing', { ...FULL, measurementId: '' }, false],
    ['all seven fields', FULL, true],
  ])('%s: configured %s', (_, config, want) => expect(isConfigured(config)).toBe(want))

  it('without a configuration stays off, never loads the client and hands out the fallback API host', async () => {
    analyticsDeps.settings = async () => ({ ...buildSettings(), apiHostFallback: 'https://fallback.test', firebase: {} })
    analyticsDeps.loadClient = vi.fn(realLoadClient)
    vi.spyOn(console, 'info').mockImplementation(() => {})
    expect(await initAnalytics()).toBe(false)
    expect(analyticsDeps.loadClient).not.toHaveBeenCalled()
    expect(await fetchApiDomainSetting()).toBe('https://fallback.test')
    expect(() => logAnalyticsError('config_x', 'y')).not.toThrow()
  })

  it('with a configuration loads the client once and starts the app with it', async () => {
    analyticsDeps.settings = async () => ({ ...buildSettings(), firebase: FULL })
    const initializeApp = vi.fn(() => ({ name: '[DEFAULT]' }))
    const client = {
      getApps: () => [],
      initializeApp,
      getAnalytics: () => ({}),
      getRemoteConfig: () => ({ settings: {}, defaultConfig: {} }),
    }
    analyticsDeps.loadClient = vi.fn(async () => client as unknown as FirebaseClient)
    vi.spyOn(console, 'log').mockImplementation(() => {})
    expect(await initAnalytics()).toBe(true)
    expect(await initAnalytics()).toBe(true)
    expect(analyticsDeps.loadClient).toHaveBeenCalledTimes(1)
    expect(initializeApp).toHaveBeenCalledWith(FULL)
  })

  it('gives up on a fetch that never settles at its own deadline', async () => {
    vi.useFakeTimers()
    try {
      const hung = withDeadline(new Promise(() => {}), 8000)
      const outcome = hung.then(
        () => 'resolved',
        (e: Error) => e.message,
      )
      await vi.advanceTimersByTimeAsync(8000)
      expect(await outcome).toBe('remote config fetch timed out after 8000 ms')
      await expect(withDeadline(Promise.resolve(true), 8000)).resolves.toBe(true)
    } finally {
      vi.useRealTimers()
    }
  })
})
