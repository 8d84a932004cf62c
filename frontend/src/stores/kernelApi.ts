// The store "kernelApi": the running sing-box core. It writes the configuration,
// starts the core as a background process of the host, watches its output for
// "sing-box started", keeps the process id in the settings, stops and restarts
// it, re-attaches at start-up and reads the core's controller.
//
// Two quick clicks must never leave two cores: starts run one after another, a
// start waits for the launch before it to settle (started or ended) and then
// stops that core first; a stop during a launch ends the launching process as
// soon as its id is known.
//
// The system proxy never outlives its core: a stop cancels a start still on its
// way (startKernel rejects with CANCELLED), and after every wait of the start the
// launch is checked to be still current before the proxy is set. The env store
// runs proxy changes one at a time, so a clear that follows a set always lands last.
import { defineStore, getActivePinia } from 'pinia'
import { ref } from 'vue'
import { ExecBackground, GetSingBoxConfigDir, KillProcess, LogInfo, ProcessInfo, Readfile } from '../api'
import * as controller from '../kernel/controller'
import { generateConfigFile } from '../kernel/generator'
import { defaultListen, defaultTun, type Inbound, type Profile } from '../kernel/profile'
import { proxyAddressIsCore } from '../kernel/systemProxy'
import { deepClone } from '../utils'
import { restoreProfile } from '../utils/profileConversions'
import { KEY_PROFILE_ID } from '../utils/vless'
import { useAppSettingsStore } from './appSettings'
import { useEnvStore } from './env'
import { useLogsStore } from './logs'
import { useProfilesStore } from './profiles'

export const STARTED_MARK = 'sing-box started'
/** What startKernel rejects with when a stop cancelled it. */
export const CANCELLED = 'cancelled'
export const DEFAULT_MIXED_PORT = 20122

export interface KernelConfig {
  port: number
  'mixed-port': number
  'socks-port': number
  'interface-name': string
  'allow-lan': boolean
  mode: string
  tun: { enable: boolean; stack: string; device: string; [key: string]: unknown }
  [key: string]: unknown
}

export interface ProxyPort {
  port: number
  type: 'mixed' | 'http' | 'socks'
}

function defaultConfig(): KernelConfig {
  return {
    port: 0,
    'mixed-port': 0,
    'socks-port': 0,
    'interface-name': '',
    'allow-lan': false,
    mode: '',
    tun: { enable: false, stack: 'System', device: '' },
  }
}

/** "sing-box", "-latest" for the alpha branch, ".exe" on Windows. */
export function getKernelFileName(latest = false, os = useEnvStore().env.os): string {
  return 'sing-box' + (latest ? '-latest' : '') + (os === 'windows' ? '.exe' : '')
}

/** A non-zero pid whose process the host names "sing-box..."; any failure counts as not live. */
export async function isLiveCore(pid: number | undefined): Promise<boolean> {
  if (!pid) return false
  try {
    return (await ProcessInfo(pid)).startsWith('sing-box')
  } catch {
    return false
  }
}

function listenPort(inbound: Inbound | undefined, type: 'mixed' | 'http' | 'socks'): number {
  return inbound?.[type]?.listen?.listen_port ?? 0
}

/** The mixed port a profile asks for, or the template's when it has none. */
export function profileMixedPort(profile: Profile | undefined): number {
  const mixed = profile?.inbounds?.find((i) => i.type === 'mixed')
  return listenPort(mixed, 'mixed') || DEFAULT_MIXED_PORT
}

interface Launch {
  pid: number
  pidKnown: Promise<number>
  setPid(pid: number): void
  settled: Promise<void>
  settle(): void
  isSettled: boolean
  stopRequested: boolean
  ended: boolean
}

function newLaunch(): Launch {
  let setPid!: (pid: number) => void
  let settle!: () => void
  const l: Launch = {
    pid: 0,
    pidKnown: new Promise<number>((r) => (setPid = r)),
    setPid: () => {},
    settled: new Promise<void>((r) => (settle = r)),
    settle: () => {},
    isSettled: false,
    stopRequested: false,
    ended: false,
  }
  l.setPid = (pid) => {
    l.pid = pid
    setPid(pid)
  }
  l.settle = () => {
    l.isSettled = true
    settle()
  }
  return l
}

export const useKernelApiStore = defineStore('kernelApi', () => {
  const config = ref<KernelConfig>(defaultConfig())
  const proxies = ref<Record<string, any>>({}) // eslint-disable-line @typescript-eslint/no-explicit-any
  const providers = ref<Record<string, any>>({}) // eslint-disable-line @typescript-eslint/no-explicit-any
  const loading = ref(false)
  const statusLoading = ref(true)

  // Late events of a core must reach this store's own companions, whatever Pinia is active by then.
  const pinia = getActivePinia()
  const envStore = () => useEnvStore(pinia)
  const logsStore = () => useLogsStore(pinia)
  const profilesStore = () => useProfilesStore(pinia)

  let runtimeProfile: Profile | undefined
  let current: Launch | null = null
  // Starts run one at a time; each waits for the one before, launch included.
  let startChain: Promise<unknown> = Promise.resolve()
  // Raised by every stopKernel: a start that has not launched yet gives up.
  let stopGeneration = 0

  const settings = () => useAppSettingsStore(pinia).app
  const kernelSettings = () => {
    const app = settings()
    if (!app.kernel) app.kernel = {}
    return app.kernel
  }

  function setRunState(pid: number, running: boolean): void {
    const k = kernelSettings()
    k.pid = pid
    k.running = running
  }

  async function coreDir(): Promise<string> {
    return GetSingBoxConfigDir()
  }

  // ---- start and stop -------------------------------------------------------------

  function startKernel(profile?: Profile): Promise<void> {
    const generation = stopGeneration
    const run = startChain.then(() => launchCore(profile, generation))
    startChain = run.then(
      () => current?.settled,
      () => undefined,
    )
    return run
  }

  async function launchCore(given: Profile | undefined, generation: number): Promise<void> {
    // A stop that arrived while this start was on its way: the user wants no core.
    const goOn = () => {
      if (generation !== stopGeneration) throw CANCELLED
    }
    const profile = given ?? profilesStore().getProfileById(KEY_PROFILE_ID)
    if (!profile) throw 'Choose a profile first'
    goOn()
    await stopCore()
    goOn()
    await generateConfigFile(profile)
    goOn()
    if (!given) runtimeProfile = undefined
    const dir = await coreDir()
    goOn()
    const program = dir + '/' + getKernelFileName(kernelSettings().branch === 'alpha')

    const launch = newLaunch()
    current = launch
    loading.value = true
    let started = false

    const onLine = (line: string) => {
      logsStore().recordKernelLog(line)
      if (started || !line.toLowerCase().includes(STARTED_MARK)) return
      started = true
      void launch.pidKnown.then((pid) => onStarted(launch, pid))
    }
    const onEnd = () => onEnded(launch)

    try {
      const pid = await ExecBackground(
        program,
        ['run', '--disable-color', '-c', dir + '/config.json', '-D', dir],
        onLine,
        onEnd,
        { convert: false, env: { ENABLE_DEPRECATED_TUN_ADDRESS_X: 'true' } },
      )
      launch.setPid(pid)
    } catch (e) {
      if (current === launch) {
        current = null
        loading.value = false
      }
      launch.settle()
      throw e
    }
    if (launch.stopRequested) {
      // The stop could not reach the process before its id was known: end it now.
      if (!launch.ended) await endProcess(launch.pid)
      throw CANCELLED
    }
  }

  /** Whether this launch is still the core the user wants: not stopped, not ended, not replaced. */
  const isCurrent = (launch: Launch) => current === launch && !launch.stopRequested && !launch.ended

  async function onStarted(launch: Launch, pid: number): Promise<void> {
    if (!isCurrent(launch) || launch.isSettled) return
    loading.value = false
    setRunState(pid, true)
    launch.settle()
    try {
      await Promise.all([refreshConfig(), refreshProviderProxies()])
    } catch (e) {
      // Without the controller's view the proxy port is unknown: leave the proxy alone.
      console.warn('the core started but its controller did not answer:', e)
      return
    }
    // A stop or the core's end during the refresh has cleared the proxy: setting it now would
    // point the desktop at a proxy that is not there.
    if (!isCurrent(launch) || !settings().autoSetSystemProxy) return
    try {
      await envStore().setSystemProxy()
    } catch (e) {
      console.warn('system proxy not set:', e)
    }
  }

  function onEnded(launch: Launch): void {
    launch.ended = true
    launch.settle()
    // The end of a core that has already been replaced says nothing about the new one.
    const pid = kernelSettings().pid ?? 0
    if (current !== launch && !(pid !== 0 && pid === launch.pid)) return
    if (current === launch) current = null
    loading.value = false
    setRunState(0, false)
    if (settings().autoSetSystemProxy) {
      envStore()
        .clearSystemProxy()
        .catch((e) => console.warn('system proxy not cleared:', e))
    }
  }

  async function stopKernel(): Promise<void> {
    stopGeneration++
    await stopCore()
  }

  /** KillProcess, where a process that is gone anyway (ended, forced, a zombie) counts as stopped. */
  async function endProcess(pid: number): Promise<void> {
    try {
      await KillProcess(pid)
    } catch (e) {
      if (await isLiveCore(pid)) throw e
    }
  }

  async function stopCore(): Promise<void> {
    const launch = current
    // From here on this launch sets nothing, whatever its refresh still brings.
    if (launch) launch.stopRequested = true
    if (launch && !launch.isSettled && launch.pid) await endProcess(launch.pid)
    const pid = kernelSettings().pid ?? 0
    if (!launch || launch.isSettled || pid !== launch.pid) {
      if (await isLiveCore(pid)) await endProcess(pid)
    }
    if (launch && current === launch) {
      current = null
      loading.value = false
    }
    setRunState(0, false)
    if (settings().autoSetSystemProxy) await envStore().clearSystemProxy()
    logsStore().clearKernelLog()
  }

  async function restartKernel(callback?: () => unknown, keepRuntime = true): Promise<void> {
    await stopKernel()
    if (callback) await callback()
    await startKernel(keepRuntime && runtimeProfile ? runtimeProfile : undefined)
  }

  // ---- start-up ------------------------------------------------------------------

  async function updateKernelState(): Promise<void> {
    const k = kernelSettings()
    const live = await isLiveCore(k.pid)
    k.running = live
    if (!live) k.pid = 0
    statusLoading.value = false
    if (live) {
      try {
        await refreshConfig()
        await refreshProviderProxies()
        await envStore().updateSystemProxyStatus()
      } catch (e) {
        console.warn('re-attached core: controller not readable:', e)
      }
      return
    }
    await clearStaleProxy()
    if (settings().autoStartKernel) await startKernel()
  }

  /** A proxy still pointing at our port with no core behind it cuts the user off: clear it. */
  async function clearStaleProxy(): Promise<void> {
    const port = profileMixedPort(profilesStore().getProfileById(KEY_PROFILE_ID))
    const cleared = await envStore().clearSystemProxyIf((proxy) => proxyAddressIsCore(proxy, port))
    if (!cleared) return
    const line = `system proxy ${cleared} pointed at no running core; cleared`
    console.info(line)
    LogInfo(line).catch(() => {})
  }

  // ---- the controller -----------------------------------------------------------

  async function refreshConfig(): Promise<void> {
    const answer = await controller.getConfigs()
    const tun = config.value.tun
    const next = { ...defaultConfig(), ...answer, tun } as KernelConfig

    if (!runtimeProfile) {
      const text = await Readfile((await coreDir()) + '/config.json')
      runtimeProfile = restoreProfile(JSON.parse(text))
    }
    const runtime = runtimeProfile
    // The program keeps one profile; with no profile chosen in the settings the key profile is it.
    const stored = profilesStore().getProfileById(kernelSettings().profile || KEY_PROFILE_ID)
    if (stored) {
      for (const inbound of runtime.inbounds) {
        const same = stored.inbounds.find((i) => i.tag === inbound.tag)
        if (same) inbound.id = same.id
      }
      runtime.outbounds = deepClone(stored.outbounds)
      runtime.dns = deepClone(stored.dns)
      runtime.route.final = stored.route.final
      runtime.route.rule_set = deepClone(stored.route.rule_set)
      runtime.route.rules = deepClone(stored.route.rules)
      runtime.mixin = deepClone(stored.mixin)
      runtime.script = deepClone(stored.script)
    }

    const first = (type: 'mixed' | 'http' | 'socks') => runtime.inbounds.find((i) => i.type === type && i[type])
    const listeners = (['mixed', 'http', 'socks'] as const).map((t) => first(t)?.[t]?.listen?.listen)
    next['mixed-port'] = listenPort(first('mixed'), 'mixed')
    next.port = listenPort(first('http'), 'http')
    next['socks-port'] = listenPort(first('socks'), 'socks')
    next['allow-lan'] = listeners.some((l) => l === '0.0.0.0' || l === '::')
    const tunInbound = runtime.inbounds.find((i) => i.type === 'tun')
    next.tun = {
      ...next.tun,
      enable: !!tunInbound?.enable,
      device: tunInbound?.tun?.interface_name ?? '',
      stack: tunInbound?.tun?.stack ?? '',
    }
    next['interface-name'] = runtime.route?.default_interface ?? ''
    config.value = next
  }

  async function refreshProviderProxies(): Promise<void> {
    const [p, q] = await Promise.all([controller.getProviders(), controller.getProxies()])
    providers.value = p?.providers ?? {}
    proxies.value = q?.proxies ?? {}
  }

  async function updateConfig(key: string, value: any): Promise<void> { // eslint-disable-line @typescript-eslint/no-explicit-any
    if (key === 'mode') {
      await controller.patchConfigs({ mode: value })
      await refreshConfig()
      return
    }
    const runtime = runtimeProfile
    if (runtime) {
      if (key === 'http' || key === 'socks' || key === 'mixed') {
        let inbound = runtime.inbounds.find((i) => i.type === key)
        if (!inbound) {
          inbound = { id: key + '-in', type: key, tag: key + '-in', enable: true, [key]: { listen: defaultListen(), users: [] } }
          runtime.inbounds.push(inbound)
        }
        const rec = inbound[key] ?? (inbound[key] = { listen: defaultListen(), users: [] })
        rec.listen.listen_port = Number(value)
        inbound.enable = Number(value) !== 0
      } else if (key === 'allow-lan') {
        for (const inbound of runtime.inbounds) {
          if (inbound.type === 'tun') continue
          const rec = inbound[inbound.type as 'mixed' | 'http' | 'socks']
          if (rec?.listen) rec.listen.listen = value ? '0.0.0.0' : '127.0.0.1'
        }
      } else if (key === 'tun' || key === 'tun-stack' || key === 'tun-device' || key === 'interface-name') {
        const merged = { ...config.value.tun, ...(value ?? {}) }
        let tun = runtime.inbounds.find((i) => i.type === 'tun')
        if (!tun) {
          tun = { id: 'tun-in', type: 'tun', tag: 'tun-in', enable: false, tun: defaultTun() }
          runtime.inbounds.push(tun)
        }
        if (!tun.tun) tun.tun = defaultTun()
        tun.enable = !!merged.enable
        tun.tun.stack = merged.stack || 'mixed'
        tun.tun.interface_name = merged.device || ''
        const hasInterface = value && typeof value === 'object' && 'interface_name' in value
        if (hasInterface) runtime.route.default_interface = value.interface_name
        runtime.route.auto_detect_interface = !hasInterface
      }
    }
    await restartKernel()
    await envStore().updateSystemProxyStatus()
  }

  function getProxyPort(): ProxyPort | undefined {
    const c = config.value
    if (c['mixed-port']) return { port: c['mixed-port'], type: 'mixed' }
    if (c.port) return { port: c.port, type: 'http' }
    if (c['socks-port']) return { port: c['socks-port'], type: 'socks' }
    return undefined
  }

  return {
    config,
    proxies,
    providers,
    loading,
    statusLoading,
    startKernel,
    stopKernel,
    restartKernel,
    updateKernelState,
    refreshConfig,
    refreshProviderProxies,
    updateConfig,
    getProxyPort,
  }
})
