// The store "plugins": user-added script code run at fixed points of the
// program, and its file data/plugins.yaml. A plugin's code runs only once the
// user has added that plugin; nothing downloaded with a subscription or rule set
// is ever run.
import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { HttpGet, IsDevMode, Readfile, Removefile, Writefile } from '../api'
import { confirmAction, setFeedbackServices } from '../kernel/feedback'
import { setGenerateHook } from '../kernel/generator'
import { updateTrayMenus } from '../kernel/trayFeed'
import { AsyncFunction } from '../utils/helpers'
import { debounce, omitArray, stringifyNoFolding } from '../utils'
import { errorText, refuseErrorStatus } from '../utils/errors'
import { listOperations, readListFile } from '../utils/listFile'
import { useAppSettingsStore } from './appSettings'

export const PLUGINS_FILE = 'data/plugins.yaml'
const SAVE_DELAY_MS = 100

export interface PluginConfigurationItem {
  key: string
  value: unknown
  [k: string]: unknown
}

export interface Plugin {
  id: string
  name: string
  type: 'File' | 'Http'
  url: string
  path: string
  triggers: string[]
  menus: Record<string, string>
  configuration: PluginConfigurationItem[]
  disabled: boolean
  install: boolean
  installed: boolean
  status: number
  key?: string
  updating?: boolean
  loading?: boolean
  running?: boolean
}

/** Each trigger and the function it calls in a plugin's code. */
export const TRIGGER_FUNCTIONS: Record<string, string> = {
  'on::manual': 'onRun',
  'on::subscribe': 'onSubscribe',
  'on::generate': 'onGenerate',
  'on::startup': 'onStartup',
  'on::shutdown': 'onShutdown',
  'on::ready': 'onReady',
}

const TRANSIENT = ['key', 'updating', 'loading', 'running']

const LOOPBACK_HOSTS = /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i

/**
 * Why plugin code may not be fetched from `url`, or nothing when it may: the code runs with the
 * whole `Plugins` object, so it comes over https only; plain http only from a loopback stand-in
 * in dev mode.
 */
export function pluginAddressRefusal(url: string, devMode: boolean): string | undefined {
  let u: URL
  try {
    u = new URL(url)
  } catch {
    return `not a web address: ${url}`
  }
  if (u.protocol === 'https:') return undefined
  if (u.protocol === 'http:' && devMode && LOOPBACK_HOSTS.test(u.hostname)) return undefined
  return `plugin code is fetched over https only: ${url}`
}
const IDENTIFIER = /^[A-Za-z_$][\w$]*$/

function literal(value: unknown): string {
  return value === undefined ? 'undefined' : JSON.stringify(value)
}

/**
 * Runs `fn` of a plugin's code: the code is the body of an async function in the
 * global scope, after a constant `Plugin` holding the metadata.
 */
export async function runPluginCode(code: string, metadata: unknown, fn: string, args: unknown[]): Promise<unknown> {
  if (!IDENTIFIER.test(fn)) throw `Not a function name: ${fn}`
  const body = `const Plugin = ${JSON.stringify(metadata)};\n${code}\n;return await ${fn}(${args.map(literal).join(', ')})`
  return await new AsyncFunction(body)()
}

export const usePluginsStore = defineStore('plugins', () => {
  const plugins = ref<Plugin[]>([])
  // Code by plugin id, and plugin ids by trigger, in subscription order.
  const codeCache = new Map<string, string>()
  const subscriptions = new Map<string, string[]>()

  const savePlugins = debounce(async () => {
    await Writefile(PLUGINS_FILE, stringifyNoFolding(omitArray(plugins.value as any[], TRANSIENT as any)))
  }, SAVE_DELAY_MS)

  const ops = listOperations<Plugin>(() => plugins.value, () => savePlugins())

  function updatePluginTrigger(plugin: Plugin, subscribe = true): void {
    for (const [trigger, ids] of subscriptions) subscriptions.set(trigger, ids.filter((id) => id !== plugin.id))
    if (!subscribe) return
    for (const trigger of plugin.triggers ?? []) subscriptions.set(trigger, [...(subscriptions.get(trigger) ?? []), plugin.id])
  }

  function reloadPlugin(plugin: Plugin, code = '', subscribe = true): void {
    codeCache.set(plugin.id, code)
    updatePluginTrigger(plugin, subscribe)
  }

  function getPluginCodefromCache(id: string): string | undefined {
    return codeCache.get(id)
  }

  function getPluginMetadata(plugin: Plugin): Record<string, unknown> {
    const stored = useAppSettingsStore().app.pluginSettings?.[plugin.id]
    const settings: Record<string, unknown> = {}
    if (stored) Object.assign(settings, stored)
    else for (const c of plugin.configuration ?? []) settings[c.key] = c.value
    return { ...settings, ...plugin }
  }

  async function setupPlugins(): Promise<void> {
    const list = await readListFile<Plugin>(PLUGINS_FILE)
    codeCache.clear()
    subscriptions.clear()
    plugins.value = list
    for (const plugin of plugins.value) {
      let code: string
      try {
        code = await Readfile(plugin.path)
      } catch {
        continue
      }
      reloadPlugin(plugin, code, true)
    }
  }

  function skipped(plugin: Plugin | undefined): boolean {
    return !plugin || !codeCache.get(plugin.id) || plugin.disabled || (plugin.install && !plugin.installed)
  }

  function subscribed(trigger: string): Plugin[] {
    return (subscriptions.get(trigger) ?? []).map((id) => ops.get(id)).filter((p): p is Plugin => !skipped(p))
  }

  async function run(plugin: Plugin, fn: string, args: unknown[]): Promise<unknown> {
    try {
      return await runPluginCode(codeCache.get(plugin.id) ?? '', getPluginMetadata(plugin), fn, args)
    } catch (e) {
      throw `${plugin.name} : ${errorText(e)}`
    }
  }

  async function keepStatus(plugin: Plugin, result: unknown): Promise<void> {
    if (typeof result === 'number' && result !== plugin.status) {
      plugin.status = result
      await savePlugins()
    }
  }

  async function onSubscribeTrigger(servers: any[], subscription: unknown): Promise<any[]> {
    for (const plugin of subscribed('on::subscribe')) {
      const result = await run(plugin, 'onSubscribe', [servers, subscription])
      if (!Array.isArray(result)) throw `${plugin.name} : Wrong result`
      servers = result
    }
    return servers
  }

  async function onGenerateTrigger(config: Record<string, any>, profile: unknown): Promise<Record<string, any>> {
    for (const plugin of subscribed('on::generate')) {
      const result = await run(plugin, 'onGenerate', [config, profile])
      if (!result) throw `${plugin.name} : Wrong result`
      config = result as Record<string, any>
    }
    return config
  }

  async function runHook(trigger: string): Promise<void> {
    for (const plugin of subscribed(trigger)) await keepStatus(plugin, await run(plugin, TRIGGER_FUNCTIONS[trigger], []))
  }

  const onStartupTrigger = () => runHook('on::startup')
  const onShutdownTrigger = () => runHook('on::shutdown')
  const onReadyTrigger = () => runHook('on::ready')

  async function manualTrigger(id: string, functionName: string, ...args: unknown[]): Promise<unknown> {
    const plugin = ops.get(id)
    if (!plugin) throw `${id} Not Found`
    if (!codeCache.get(id)) throw `${plugin.name} is Missing source code`
    if (plugin.disabled) throw `${plugin.name} is Disabled`
    plugin.running = true
    try {
      const result = await run(plugin, functionName, args)
      await keepStatus(plugin, result)
      return result
    } finally {
      plugin.running = false
    }
  }

  // Only a good answer replaces the code: an error page written over it would run at the next
  // hook, with everything `Plugins` can do. On any failure the file stays as it was.
  async function fetchCode(plugin: Plugin): Promise<string> {
    if (plugin.type === 'Http') {
      const refusal = pluginAddressRefusal(plugin.url, (await IsDevMode().catch(() => false)) === true)
      if (refusal) throw `${plugin.name} : ${refusal}`
      const { status, body } = await HttpGet(plugin.url)
      refuseErrorStatus(plugin.name, plugin.url, status, 'no plugin code was written')
      const code = typeof body === 'string' ? body : JSON.stringify(body)
      await Writefile(plugin.path, code)
      return code
    }
    return await Readfile(plugin.path)
  }

  async function updatePlugin(id: string): Promise<string> {
    const plugin = ops.get(id)
    if (!plugin) throw `${id} Not Found`
    if (plugin.disabled) throw `${plugin.name} is Disabled`
    plugin.updating = true
    try {
      codeCache.set(plugin.id, await fetchCode(plugin))
    } finally {
      plugin.updating = false
    }
    return `Plugin [${plugin.name}] updated successfully.`
  }

  async function updatePlugins(): Promise<void> {
    for (const plugin of plugins.value) if (!plugin.disabled) await updatePlugin(plugin.id)
  }

  async function addPlugin(plugin: Plugin): Promise<void> {
    const code = await fetchCode(plugin)
    await ops.add(plugin)
    reloadPlugin(plugin, code, true)
  }

  async function editPlugin(id: string, plugin: Plugin): Promise<void> {
    await ops.edit(id, plugin)
    if (codeCache.has(id)) updatePluginTrigger(plugin, true)
  }

  async function deletePlugin(id: string): Promise<void> {
    const plugin = await ops.remove(id)
    if (!plugin) return
    codeCache.delete(id)
    updatePluginTrigger(plugin, false)
    if (plugin.path?.startsWith('data')) await Removefile(plugin.path).catch((e) => console.warn(`${plugin.path}:`, e))
    const settings = useAppSettingsStore().app
    if (settings.pluginSettings?.[id] === undefined) return
    let remove = false
    try {
      remove = await confirmAction('Tips', 'plugins.removeConfiguration')
    } catch {
      remove = false // dismissed
    }
    if (remove) delete settings.pluginSettings[id]
  }

  // The tray lists the plugins' menus when the setting asks for it.
  watch(
    () => plugins.value.map((p) => [p.id, p.disabled, JSON.stringify(p.menus ?? {})]),
    () => {
      if (!useAppSettingsStore().app.addPluginToMenu) return
      void updateTrayMenus().catch((e) => console.warn('tray refresh failed:', e))
    },
  )

  setGenerateHook((config, profile) => onGenerateTrigger(config, profile))
  setFeedbackServices({ shutdown: onShutdownTrigger })

  return {
    plugins,
    setupPlugins,
    savePlugins,
    addPlugin,
    editPlugin,
    deletePlugin,
    getPluginById: ops.get,
    updatePlugin,
    updatePlugins,
    reloadPlugin,
    onSubscribeTrigger,
    onGenerateTrigger,
    onStartupTrigger,
    onShutdownTrigger,
    onReadyTrigger,
    manualTrigger,
    updatePluginTrigger,
    getPluginCodefromCache,
    getPluginMetadata,
  }
})
