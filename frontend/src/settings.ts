// Build settings: the service's hosts and links, telemetry and update keys.
// config/build-settings.json is the one source shared with the host; the host
// answers GetBuildSettings with it plus its dev-mode overlay. buildSettings()
// is the one way to read them: the compiled-in values until the host's answer
// has been laid over them.
import compiled from '../../config/build-settings.json'
import { call } from './bridge'
import { isPlainRecord } from './utils/helpers'

export interface BuildSettings {
  apiHostPrimary: string
  apiHostFallback: string
  botLink: string
  supportLink: string
  siteLink: string
  dohResolver: string
  connectivityCheckUrl: string
  windowsConnectivityDomains: string[]
  publicResolvers: string[]
  sentryDsn: string
  firebase: Record<string, string>
  updatePublisher: string
  updateVerificationKey: string
  webview2BootstrapperUrl: string
  webview2Publisher: string
}

// `satisfies` makes the type check fail when the shared file drifts from the record.
const compiledSettings = compiled satisfies BuildSettings

function compiledCopy(): BuildSettings {
  return JSON.parse(JSON.stringify(compiledSettings)) as BuildSettings
}

let current: BuildSettings = compiledCopy()

/** The build settings in force, as a copy. */
export function buildSettings(): BuildSettings {
  return JSON.parse(JSON.stringify(current)) as BuildSettings
}

type Json = Record<string, unknown>

function sameKind(a: unknown, b: unknown): boolean {
  return typeof a === typeof b && Array.isArray(a) === Array.isArray(b) && (a === null) === (b === null)
}

/**
 * Lays `over` onto `base`: records merge key by key; any other value replaces
 * the base value when it is of the same kind (a text for a text, a list for a
 * list). Keys the base lacks are taken as they are.
 */
export function overlaySettings<T extends Json>(base: T, over: unknown): T {
  if (!isPlainRecord(over)) return base
  const out: Json = { ...base }
  for (const [key, value] of Object.entries(over)) {
    if (key === '__proto__' || value === null || value === undefined) continue
    const current = out[key]
    if (isPlainRecord(current) && isPlainRecord(value)) out[key] = overlaySettings(current, value)
    else if (current === undefined || sameKind(current, value)) out[key] = value
  }
  return out as T
}

/** Asks the host for the build settings (its answer over the compiled-in values); they are then in force. */
export async function loadBuildSettings(): Promise<BuildSettings> {
  const base = compiledCopy()
  try {
    current = overlaySettings(base as unknown as Json, await call('GetBuildSettings')) as unknown as BuildSettings
  } catch (e) {
    console.warn('GetBuildSettings failed, using the compiled-in settings:', e)
    current = base
  }
  return buildSettings()
}
