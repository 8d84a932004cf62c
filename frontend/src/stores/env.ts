// The store "env": the host's environment record and whether the system proxy
// points at the core.
import { defineStore, getActivePinia } from 'pinia'
import { ref } from 'vue'
import { GetEnv, GetSingBoxConfigDir, setProxySource } from '../api'
import {
  CheckPermissions as checkPermissionsAt,
  GetSystemProxy,
  SetSystemProxy,
  setPlatformSource,
  SwitchPermissions as switchPermissionsAt,
} from '../kernel/systemProxy'
import type { EnvResult } from '../types'
import { useAppSettingsStore } from './appSettings'
import { useKernelApiStore } from './kernelApi'

function emptyEnv(): EnvResult {
  return { appName: '', basePath: '', os: '', arch: '', x64Level: 0, version: '', devMode: false }
}

/** The address forms that count as pointing at the core's ports. */
export function proxyPointsAt(proxy: string, ports: { port?: number; 'mixed-port'?: number; 'socks-port'?: number }): boolean {
  if (!proxy) return false
  const mixed = ports['mixed-port'] ?? 0
  const socks = ports['socks-port'] ?? 0
  const http = ports.port ?? 0
  const forms = [
    `http://127.0.0.1:${http}`,
    `http://127.0.0.1:${mixed}`,
    `socks5://127.0.0.1:${mixed}`,
    `socks5://127.0.0.1:${socks}`,
    `socks=127.0.0.1:${mixed}`,
    `socks=127.0.0.1:${socks}`,
  ]
  return forms.some((f) => !f.endsWith(':0') && f === proxy)
}

export const useEnvStore = defineStore('env', () => {
  const env = ref<EnvResult>(emptyEnv())
  const systemProxy = ref(false)
  const pinia = getActivePinia()

  async function setupEnv(): Promise<void> {
    env.value = { ...emptyEnv(), ...(await GetEnv()) }
  }

  // Proxy changes run one at a time, in the order they were asked for: a set (seven gsettings
  // calls on Linux) and a clear never interleave. A change whose turn comes after a later one
  // was asked for is skipped: the last word wins. Reads wait their turn too, so they never see
  // half a change.
  let proxyQueue: Promise<unknown> = Promise.resolve()
  let lastWord = 0

  function queued<T>(step: () => Promise<T>): Promise<T> {
    const run = proxyQueue.then(step)
    proxyQueue = run.catch(() => {})
    return run
  }

  function proxyChange<T>(change: () => Promise<T>): Promise<T | undefined> {
    const word = ++lastWord
    return queued(async () => (word === lastWord ? change() : undefined))
  }

  function setSystemProxy(): Promise<void> {
    // The port is taken now, when the caller has checked that the core is current.
    const proxy = useKernelApiStore(pinia).getProxyPort()
    if (!proxy) return Promise.reject('home.overview.needPort')
    return proxyChange(async () => {
      await SetSystemProxy(true, '127.0.0.1:' + proxy.port, proxy.type)
      systemProxy.value = true
    })
  }

  async function clearSystemProxy(): Promise<void> {
    await proxyChange(async () => {
      await SetSystemProxy(false, '')
      systemProxy.value = false
    })
  }

  /** Clears the setting when what it holds passes `test`, read and clear as one change; the cleared address, or undefined. */
  function clearSystemProxyIf(test: (proxy: string) => boolean): Promise<string | undefined> {
    return proxyChange(async () => {
      const proxy = await GetSystemProxy()
      if (!test(proxy)) return undefined
      await SetSystemProxy(false, '')
      systemProxy.value = false
      return proxy
    })
  }

  async function switchSystemProxy(on: boolean): Promise<void> {
    if (on) await setSystemProxy()
    else await clearSystemProxy()
  }

  function updateSystemProxyStatus(): Promise<boolean> {
    return queued(async () => {
      const proxy = await GetSystemProxy()
      systemProxy.value = proxyPointsAt(proxy, useKernelApiStore(pinia).config)
      return systemProxy.value
    })
  }

  return {
    env,
    systemProxy,
    setupEnv,
    setSystemProxy,
    clearSystemProxy,
    clearSystemProxyIf,
    switchSystemProxy,
    updateSystemProxyStatus,
  }
})

setPlatformSource(() => useEnvStore().env.os)

/** "socks5://" or "http://" to the core's port while it runs, else the system proxy. */
export async function GetSystemOrKernelProxy(): Promise<string> {
  const running = useAppSettingsStore().app.kernel?.running === true
  const proxy = running ? useKernelApiStore().getProxyPort() : undefined
  if (proxy) return (proxy.type === 'socks' ? 'socks5://127.0.0.1:' : 'http://127.0.0.1:') + proxy.port
  return GetSystemProxy()
}

setProxySource(GetSystemOrKernelProxy)

// The program itself on Windows; the core on Linux, where the right to make the
// TUN device belongs to the core's file.
async function permissionSubject(): Promise<string> {
  const { env } = useEnvStore()
  if (env.os === 'windows') return `${env.basePath}\\${env.appName}`
  return `${await GetSingBoxConfigDir()}/sing-box`
}

export async function CheckPermissions(): Promise<boolean> {
  try {
    return await checkPermissionsAt(await permissionSubject())
  } catch {
    return false
  }
}

export async function SwitchPermissions(on: boolean): Promise<void> {
  await switchPermissionsAt(on, await permissionSubject())
}
