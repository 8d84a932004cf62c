// The global `Plugins` object and `AsyncFunction`: what the profile's script
// hook and plugins may call. Parts that arrive later add their members with
// registerPlugins().
import { parse as parseYAML, stringify as stringifyYAML } from 'yaml'
import * as api from './api'
import { formatDate, formatRelativeTime } from './lang'
import { useAppSettingsStore } from './stores/appSettings'
import * as utils from './utils'

export type PluginsObject = Record<string, unknown>

export const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor as FunctionConstructor

// Call-layer internals that are not for scripts.
const INTERNAL = new Set(['App', 'flagData', 'setProxySource', 'prepareHeaders', 'encodeBody', 'flattenHeaders', 'parseDirListing'])

function publicApi(): PluginsObject {
  const out: PluginsObject = {}
  for (const [k, v] of Object.entries(api)) if (!k.endsWith('Ops') && !INTERNAL.has(k)) out[k] = v
  return out
}

export const Plugins: PluginsObject = {
  ...publicApi(),
  ...utils,
  formatDate,
  formatRelativeTime,
  isDev: false,
  useAppSettingsStore,
  YAML: { parse: parseYAML, stringify: stringifyYAML },
}
Plugins.getCompletions = () => utils.getCompletions(Plugins)

/** Adds members (stores, generators, the feedback services) to `Plugins`. */
export function registerPlugins(members: PluginsObject): void {
  Object.assign(Plugins, members)
}

declare global {
  interface Window {
    Plugins: PluginsObject
    AsyncFunction: FunctionConstructor
  }
}

export function installPluginsGlobal(): void {
  window.Plugins = Plugins
  window.AsyncFunction = AsyncFunction
}
