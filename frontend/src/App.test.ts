import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from './App.vue'
import { i18n, setLocale } from './lang'
import { createAppRouter } from './router'
import { resetConnection } from './services/connection'
import { alerts, messages } from './services/message'
import { overrideStore, type StoreId } from './services/stores'
import { installFakeHost, type FakeHost } from './test/fakeHost'

let host: FakeHost
let log: string[]
let wrapper: VueWrapper | undefined
const imports: Array<[string, string]> = []

function recorder(id: StoreId, setup: string, extra: Record<string, unknown> = {}) {
  overrideStore(id, {
    [setup]: async () => {
      log.push(setup)
    },
    ...extra,
  })
}

beforeEach(() => {
  vi.useFakeTimers()
  host = installFakeHost()
  setActivePinia(createPinia())
  log = []
  imports.length = 0
  host.answer('IsStartup', () => {
    log.push('IsStartup')
    return true
  })
  host.answer('UpdateAPIDomainFromJS', () => null)
  recorder('env', 'setupEnv', { env: { os: 'linux' } })
  recorder('subscribes', 'setupSubscribes', {
    importSubscribe: async (name: string, url: string) => {
      imports.push([name, url])
      log.push('importSubscribe')
    },
  })
  recorder('rulesets', 'setupRulesets')
  recorder('scheduledtasks', 'setupScheduledTasks')
  recorder('plugins', 'setupPlugins', {
    onStartupTrigger: async () => log.push('onStartupTrigger'),
    onReadyTrigger: async () => log.push('onReadyTrigger'),
  })
  overrideStore('kernelApi', {
    config: { tun: { enable: false } },
    updateKernelState: async () => log.push('updateKernelState'),
    startKernel: async () => {},
    stopKernel: async () => {},
    restartKernel: async () => {},
  })
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  resetConnection()
  for (const id of ['env', 'subscribes', 'rulesets', 'scheduledtasks', 'plugins', 'kernelApi'] as const) overrideStore(id, undefined)
  messages.splice(0)
  alerts.splice(0)
  vi.useRealTimers()
  setLocale('ru')
  document.body.innerHTML = ''
})

function mountApp() {
  wrapper = mount(App, { global: { plugins: [createAppRouter(), i18n] }, attachTo: document.body })
  return wrapper
}

const splashShown = () => document.querySelector('[data-testid="splash"]') !== null

describe('start-up', () => {
  it('runs settings, the six loads, IsStartup and the triggers in order, holds the splash 1000 ms, then takes over the core', async () => {
    host.files.set('data/user.yaml', 'lang: en\n')
    mountApp()
    await vi.advanceTimersByTimeAsync(0)
    await flushPromises()
    expect(log.slice(0, 5).sort()).toEqual(['setupEnv', 'setupPlugins', 'setupRulesets', 'setupScheduledTasks', 'setupSubscribes'])
    expect(log.slice(5)).toEqual(['IsStartup', 'onStartupTrigger', 'onReadyTrigger'])
    // The settings were read before any of the six.
    const readOrder = host.calls.map((c) => c.op + ':' + String(c.args[0]))
    expect(readOrder.indexOf('Readfile:data/user.yaml')).toBeLessThan(readOrder.indexOf('Readfile:data/profiles.yaml'))
    expect(splashShown()).toBe(true)
    await vi.advanceTimersByTimeAsync(999)
    expect(splashShown()).toBe(true)
    expect(log).not.toContain('updateKernelState')
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect(splashShown()).toBe(false)
    expect(log.at(-1)).toBe('updateKernelState')
    // No profile: the quick-start layout in the settings' language, no side menu.
    expect(document.querySelector('[data-testid="quick-start"]')?.textContent).toBe('Set Up VPN')
    expect(document.querySelector('[data-testid="burger"]')).toBeNull()
  })

  it('a reload within one run of the host does not run the start-up trigger again', async () => {
    host.answer('IsStartup', () => false)
    mountApp()
    await vi.advanceTimersByTimeAsync(1000)
    expect(log).not.toContain('onStartupTrigger')
    expect(log).toContain('onReadyTrigger')
  })

  it('a profiles file that is not YAML: the splash still goes, the error shows, the file is kept as .bad, quick-start works', async () => {
    const broken = 'profiles: [unclosed\n  - : :'
    host.files.set('data/profiles.yaml', broken)
    mountApp()
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(splashShown()).toBe(false)
    expect(host.files.get('data/profiles.yaml.bad')).toBe(broken)
    expect(messages.map((m) => m.icon)).toEqual(['error'])
    document.querySelector<HTMLElement>('[data-testid="quick-start"]')!.click()
    // The key popup's code loads on its first opening.
    await vi.dynamicImportSettled()
    await flushPromises()
    expect(document.querySelector('[data-testid="key-popup"]')).not.toBeNull()
  })

  it('a failing plugin trigger shows its text and start-up goes on', async () => {
    overrideStore('plugins', {
      setupPlugins: async () => {},
      onStartupTrigger: async () => {
        throw 'plugin X broke'
      },
      onReadyTrigger: async () => {},
    })
    mountApp()
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(splashShown()).toBe(false)
    expect(messages.map((m) => m.content)).toContain('plugin X broke')
  })

  it('host events that arrive during the splash are handled', async () => {
    mountApp()
    host.emit('launchArgs', ['tolvex://import-remote-profile?url=https%3A%2F%2Fsub.example%2Fs#Home'])
    host.emit('launchArgs', ['tolvex://import-remote-profile#NoUrl'])
    host.emit('launchArgs', [])
    await flushPromises()
    expect(splashShown()).toBe(true)
    expect(imports).toEqual([['Home', 'https://sub.example/s']])
    // Not before the subscriptions have loaded: their load would drop what the import added.
    expect(log.indexOf('importSubscribe')).toBeGreaterThan(log.indexOf('setupSubscribes'))
    const shown = messages.map((m) => [m.icon, m.content])
    expect(shown).toHaveLength(2)
    expect(shown).toEqual(expect.arrayContaining([['error', 'URL missing'], ['success', 'common.success']]))
  })

  it('closing the window with exitOnClose off stops a TUN core and hides the window', async () => {
    host.files.set('data/user.yaml', 'exitOnClose: false\n')
    const stops: string[] = []
    overrideStore('kernelApi', {
      config: { tun: { enable: true } },
      updateKernelState: async () => {},
      stopKernel: async () => stops.push('stop'),
    })
    host.answer('WindowHide', () => {
      stops.push('hide')
      return null
    })
    mountApp()
    await vi.advanceTimersByTimeAsync(1000)
    host.emit('onBeforeExitApp')
    await flushPromises()
    expect(stops).toEqual(['stop', 'hide'])
  })
})
