// The start-up sequence of the interface and the handlers of the host's events.
// Every load is caught: a broken file must not keep the splash on screen for ever,
// and the file is kept beside itself as "<file>.bad" before a store writes it again.
import { Copyfile, FileExists, IsStartup, UpdateAPIDomainFromJS, WindowHide, LogInfo } from '../api'
import { EventsOn } from '../bridge'
import { APP_VERSION } from '../utils'
import { message } from './message'
import { parseImportLink } from './importLink'
import { useKernelApi, useStoreById, type StoreId } from './stores'
import { telemetry } from './telemetry'
import { exitApp, setupTrayFeed } from '../kernel/trayFeed'
import { loadBuildSettings } from '../settings'
import { errorText, failureMessage } from '../utils/errors'

export const SPLASH_HOLD_MS = 1000

/** The files behind the six stores loaded after the settings. */
export const STORE_LOADS: Array<{ id: StoreId; setup: () => Promise<unknown>; file?: string }> = [
  { id: 'env', setup: () => useStoreById('env').setupEnv() },
  { id: 'profiles', setup: () => useStoreById('profiles').setupProfiles(), file: 'data/profiles.yaml' },
  { id: 'subscribes', setup: () => useStoreById('subscribes').setupSubscribes(), file: 'data/subscribes.yaml' },
  { id: 'rulesets', setup: () => useStoreById('rulesets').setupRulesets(), file: 'data/rulesets.yaml' },
  { id: 'plugins', setup: () => useStoreById('plugins').setupPlugins(), file: 'data/plugins.yaml' },
  { id: 'scheduledtasks', setup: () => useStoreById('scheduledtasks').setupScheduledTasks(), file: 'data/scheduledtasks.yaml' },
]

/** Keeps a file that could not be read as "<file>.bad", so that the next save does not destroy it. */
async function keepBad(file: string): Promise<void> {
  try {
    if (await FileExists(file)) await Copyfile(file, file + '.bad')
  } catch (e) {
    console.error(`${file} could not be kept as ${file}.bad:`, e)
  }
}

async function load(what: string, run: () => unknown, file?: string): Promise<void> {
  try {
    await run()
  } catch (e) {
    console.error(`Failed to load ${what}:`, e)
    if (file) await keepBad(file)
    message.error(errorText(e), 10000)
  }
}

async function systemInfo() {
  try {
    return await telemetry.getSystemInfo()
  } catch {
    return { appVersion: 'unknown', osVersion: 'unknown' }
  }
}

export async function refreshApiDomain(): Promise<void> {
  try {
    const domain = await telemetry.fetchApiDomainSetting()
    if (domain) await UpdateAPIDomainFromJS(domain)
  } catch (e) {
    console.error('Error updating API domain:', e)
    const [settings, system] = await Promise.all([loadBuildSettings(), systemInfo()])
    telemetry.trackNetworkError(
      'dns',
      e,
      { dnsServers: settings.publicResolvers, localIP: 'unknown' },
      { appVersion: system.appVersion, osVersion: system.osVersion, networkAdapter: 'unknown' },
    )
  }
}

export async function handleLaunchArgs(args: unknown): Promise<void> {
  const link = parseImportLink(args)
  if (link.kind === 'ignore') return
  if (link.kind === 'missing-url') {
    message.error('URL missing')
    telemetry.trackConfigError(
      'import_url_missing',
      new Error('URL parameter missing in import profile'),
      { configSource: 'import', profileId: link.name },
      { appVersion: (await systemInfo()).appVersion },
    )
    return
  }
  try {
    await useStoreById('subscribes').importSubscribe(link.name, link.url)
    message.success('common.success')
    const profiles = useStoreById('profiles').profiles
    if (profiles.length > 0) telemetry.updateUserIdFromProfile(profiles[0])
    telemetry.logEvent('profile_imported', { source: 'url_scheme', profile_name: link.name })
  } catch (e) {
    message.error('Import failed')
    telemetry.trackConfigError(
      'import_subscribe_failed',
      e,
      { configSource: 'import', configFormat: 'vless', profileId: link.name, validationErrors: errorText(e) },
      { appVersion: (await systemInfo()).appVersion },
    )
  }
}

export async function handleBeforeExit(): Promise<void> {
  const kernel = useKernelApi()
  if (kernel.config?.tun?.enable) {
    try {
      await kernel.stopKernel()
    } catch (e) {
      telemetry.logAnalyticsError('desktop_stop_kernel', { message: failureMessage(e) ?? 'Failed to stop kernel on exit' })
    }
  }
  const settings = useStoreById('app-settings')
  if (settings.app?.exitOnClose ?? true) await exitApp()
  else await WindowHide()
}

export interface StartupHooks {
  /** Called when the splash may go. */
  ready(): void
}

/** The first step of the start: stores, event subscriptions, the settings load. Returns the rest. */
export function beginStartup(hooks: StartupHooks) {
  // Moments of the start (ms after the page began loading) for the start-up line below.
  const now = () => (typeof performance === 'undefined' ? 0 : Math.round(performance.now()))
  const moments = { created: now(), settings: 0, stores: 0 }
  for (const id of ['env', 'app', 'plugins', 'profiles', 'rulesets', 'app-settings', 'kernelApi', 'subscribes', 'scheduledtasks'] as const)
    useStoreById(id)
  // A link that arrives during start-up waits for the stores: the subscriptions' load would
  // otherwise replace the list the import has just added to.
  let storesReady = () => {}
  const storesLoaded = new Promise<void>((resolve) => (storesReady = resolve))
  const off = [
    EventsOn('launchArgs', (...data: unknown[]) => {
      const args = Array.isArray(data[0]) ? data[0] : data
      LogInfo('launchArgs: ' + JSON.stringify(args)).catch(() => {})
      void storesLoaded.then(() => handleLaunchArgs(args))
    }),
    EventsOn('onBeforeExitApp', () => void handleBeforeExit()),
    EventsOn('exitApp', () => void exitApp().catch((e) => console.error('exit failed:', e))),
  ]
  const settings = useStoreById('app-settings')
  const settingsLoaded = load('settings', () => settings.setupAppSettings())
  // The links and service hosts of this run; nothing waits for them (the compiled-in values until then).
  void loadBuildSettings()

  function mounted(): void {
    void (async () => {
      try {
        await telemetry.initAnalytics()
        telemetry.setUserContext(telemetry.userId(), {
          platform: 'windows',
          install_date: localStorage.getItem('install_date') ?? new Date().toISOString(),
        })
        telemetry.installGlobalHandlers(window)
      } catch (e) {
        console.error('error reporting setup failed:', e)
      }
      await refreshApiDomain()
      off.push(EventsOn('updateApiDomain', () => void refreshApiDomain()))
      try {
        await telemetry.trackAppLaunch(APP_VERSION)
      } catch (e) {
        console.error('Failed to track app launch:', e)
      }
    })()
  }

  // One line in the host's log for slow-start reports and the start-up benchmark: when the page
  // began loading (ms since the epoch), its first paint (the splash), the main screen's first
  // frame and the steps between, in ms after the page began loading.
  function logStartupTimes(): void {
    if (typeof performance === 'undefined' || typeof requestAnimationFrame !== 'function') return
    requestAnimationFrame(() => {
      const paint = performance.getEntriesByName?.('first-contentful-paint')[0]?.startTime
      const line = `start-up: page began loading at ${Math.round(performance.timeOrigin)}, ` +
        `first paint after ${paint === undefined ? 'unknown' : Math.round(paint)} ms, main screen after ${Math.round(performance.now())} ms ` +
        `(interface created after ${moments.created} ms, settings loaded after ${moments.settings} ms, stores after ${moments.stores} ms)`
      LogInfo(line).catch(() => {})
    })
  }

  async function run(): Promise<void> {
    await settingsLoaded
    moments.settings = now()
    // The tray's first update follows the settings: its language and theme come from them.
    try {
      setupTrayFeed()
    } catch (e) {
      console.error('tray feed setup failed:', e)
    }
    await Promise.all(STORE_LOADS.map(({ id, setup, file }) => load(id, setup, file)))
    moments.stores = now()
    storesReady()
    let startup = false
    try {
      startup = (await IsStartup()) === true
    } catch (e) {
      console.error('IsStartup failed:', e)
    }
    const plugins = useStoreById('plugins')
    const trigger = (name: 'onStartupTrigger' | 'onReadyTrigger', event: string, fallback: string) => {
      Promise.resolve()
        .then(() => plugins[name]())
        .catch((e) => {
          message.error(errorText(e))
          telemetry.logAnalyticsError(event, { message: failureMessage(e) ?? fallback })
        })
    }
    if (startup) {
      console.log('OnStartup')
      trigger('onStartupTrigger', 'desktop_startup_trigger', 'Failed on startup trigger')
    }
    console.log('OnReady')
    trigger('onReadyTrigger', 'desktop_ready_trigger', 'Failed on ready trigger')
    await new Promise((r) => setTimeout(r, SPLASH_HOLD_MS))
    hooks.ready()
    LogInfo('interface ready: Tolvex').catch(() => {})
    logStartupTimes()
    try {
      await useKernelApi().updateKernelState()
    } catch (e) {
      console.error('updateKernelState failed:', e)
    }
  }

  return { mounted, run, stop: () => off.forEach((f) => f()) }
}
