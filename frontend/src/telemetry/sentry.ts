// The error-reporting service: one instance per page, inactive (console only)
// while the build carries no DSN. The client's code is fetched only when there is one.
import type * as Sentry from '@sentry/vue'
import { parse } from 'yaml'
import { GetAppVersion, IsDevMode, Readfile } from '../api'
import { loadBuildSettings } from '../settings'
import { anonymousUserId, deviceTraits, keyServer, profileUserId, simpleHash, type ProfileLike } from './hash'
import { addProfileSecrets, scrubValue } from './scrub'

type Ctx = Record<string, unknown>
export type ReportLevel = 'fatal' | 'error' | 'warning' | 'log' | 'info' | 'debug'

/** What the service uses of the Sentry client; tests pass a recording one. */
export type SentryClient = Pick<
  typeof Sentry,
  'init' | 'withScope' | 'captureException' | 'captureMessage' | 'addBreadcrumb' | 'setUser' | 'setContext' | 'getDefaultIntegrations'
>

export interface VpnErrorReport {
  type: string
  subtype?: string
  message: string
  context?: Ctx
  level?: ReportLevel
  fingerprint?: string[]
}

export interface SentryDeps {
  /** Loads the client; called once, and only when the build carries a DSN. */
  client: () => Promise<SentryClient>
  /** The DSN, or empty for none. */
  dsn: () => Promise<string>
  appVersion: () => Promise<string>
  /** The stored profiles, for a first user id. */
  profiles: () => Promise<ProfileLike[]>
  storage: () => Storage | undefined
}

export const USER_ID_KEY = 'sentry_user_id'

/** Global VPN context, read when an error is sent. */
export interface VpnContext {
  status?: string
  serverIP?: string
  protocol?: string
  connectionTime?: number
  processes?: unknown[] | string
  memoryUsage?: unknown
  networkInterfaces?: unknown[]
  [key: string]: unknown
}

function vpnContextGlobal(): VpnContext {
  const w = globalThis as unknown as { vpnContext?: VpnContext }
  if (!w.vpnContext || typeof w.vpnContext !== 'object') w.vpnContext = {}
  return w.vpnContext
}

/** An http DSN only in dev mode (a loopback collector stand-in); a release takes https only. */
export function usableDsn(dsn: string, devMode: boolean): boolean {
  if (!dsn) return false
  try {
    const u = new URL(dsn)
    return u.protocol === 'https:' || (devMode && u.protocol === 'http:')
  } catch {
    return false
  }
}

export class SentryService {
  isInitialized = false
  private version = 'unknown'
  private currentUserId = ''
  private client: SentryClient | undefined
  /** Settles when the start has finished, whichever way. */
  readonly ready: Promise<void>

  constructor(private readonly deps: SentryDeps) {
    this.ready = this.initializeSentry()
  }

  appVersion(): string {
    return this.version
  }

  userId(): string {
    return this.currentUserId
  }

  simpleHash(text: string): number {
    return simpleHash(text)
  }

  async initializeSentry(): Promise<void> {
    if (this.isInitialized) return
    try {
      // The DSN first: with one, the client's code is fetched while the rest is gathered.
      const dsnAnswer = this.deps.dsn()
      const clientLoad = dsnAnswer.then((dsn) => (dsn ? this.deps.client() : undefined))
      clientLoad.catch(() => {}) // awaited below; a failure is reported there
      try {
        this.version = (await this.deps.appVersion()) || 'unknown'
      } catch {
        this.version = 'unknown'
      }
      try {
        this.currentUserId = await this.generateUserId()
      } catch {
        this.currentUserId = ''
      }
      const dsn = await dsnAnswer
      const client = await clientLoad
      if (!dsn || !client) {
        console.info('Sentry disabled: no DSN in this build')
        return
      }
      const options = {
        dsn,
        environment: 'production',
        sampleRate: 1,
        sendDefaultPii: false,
        initialScope: {
          tags: { platform: 'desktop', app_type: 'vpn_client', os: 'windows', architecture: 'x64' },
          user: { id: this.currentUserId },
          extra: { app_version: this.version },
        },
        beforeSend: (event: Sentry.ErrorEvent) => scrubValue(this.addVpnContexts(event)),
        beforeBreadcrumb: (crumb: Sentry.Breadcrumb) => scrubValue(crumb),
      }
      // The browser set only: the Vue integration would take over the app's error handler.
      client.init({ ...options, defaultIntegrations: client.getDefaultIntegrations(options) })
      this.client = client
      this.isInitialized = true
      console.log('Sentry initialized for VPN Desktop App')
    } catch (e) {
      console.error('Failed to initialize Sentry:', e)
    }
  }

  /** The client once the start has finished with it, else nothing. */
  private startedClient(): SentryClient | undefined {
    return this.isInitialized ? this.client : undefined
  }

  private addVpnContexts(event: Sentry.ErrorEvent): Sentry.ErrorEvent {
    if (!event.exception) return event
    const v = vpnContextGlobal()
    event.contexts = {
      ...event.contexts,
      vpn: {
        status: v.status ?? 'unknown',
        server_ip: v.serverIP ?? null,
        protocol: v.protocol ?? null,
        connection_time: v.connectionTime ?? null,
      },
      system: {
        processes: v.processes ?? [],
        memory_usage: v.memoryUsage ?? null,
        network_interfaces: v.networkInterfaces ?? [],
      },
    }
    return event
  }

  async generateUserId(): Promise<string> {
    let first: ProfileLike | undefined
    try {
      first = (await this.deps.profiles())[0]
    } catch {
      first = undefined
    }
    // Learned on every start: a stored id says nothing about the key's secrets.
    if (first) addProfileSecrets(first)
    const storage = this.deps.storage()
    const stored = storage?.getItem(USER_ID_KEY)
    if (stored) return stored
    let id: string | undefined
    try {
      if (first) id = await profileUserId(first)
    } catch {
      id = undefined
    }
    id ??= anonymousUserId(deviceTraits())
    storage?.setItem(USER_ID_KEY, id)
    return id
  }

  async updateUserIdFromProfile(profile: ProfileLike | undefined | null): Promise<void> {
    try {
      const server = keyServer(profile)
      if (!server) return
      addProfileSecrets(profile)
      const id = await profileUserId(profile)
      if (!id || id === this.currentUserId) return
      this.currentUserId = id
      this.deps.storage()?.setItem(USER_ID_KEY, id)
      this.setUserContext(id, {
        user_type: 'registered',
        profile_added: true,
        app_version: this.version,
        profile_server: server.server,
        profile_port: server.server_port,
        profile_name: profile?.name,
        has_vpn_uuid: !!server.uuid,
        server_name: server.tls?.server_name,
        tag_name: server.tag_name,
      })
    } catch (e) {
      console.warn('updateUserIdFromProfile failed:', e)
    }
  }

  logVpnError(report: VpnErrorReport): void {
    const { type, subtype, message, context, level, fingerprint } = report
    const client = this.startedClient()
    if (!client) {
      console.warn('Sentry not initialized, falling back to console')
      console.error(`VPN Error [${type}/${subtype}]:`, message, context)
      return
    }
    try {
      client.withScope((scope) => {
        scope.setLevel(level ?? 'error')
        scope.setTag('error_type', type)
        if (subtype) scope.setTag('error_subtype', subtype)
        for (const [name, value] of Object.entries(context ?? {})) {
          // A context must be an object for the collector; plain values are wrapped.
          const record = value && typeof value === 'object' && !Array.isArray(value) ? (value as Ctx) : { value }
          scope.setContext(name, record)
        }
        if (fingerprint) scope.setFingerprint(fingerprint)
        client.captureException(new Error(`[${type}/${subtype || 'general'}] ${message}`))
      })
    } catch (e) {
      console.warn('error report failed:', e)
    }
  }

  logEvent(name: string, properties: Ctx = {}): void {
    const client = this.startedClient()
    if (!client) return
    try {
      client.withScope((scope) => {
        scope.setTag('event_type', 'user_action')
        scope.setTag('event_name', name)
        for (const [k, v] of Object.entries(properties)) scope.setExtra(k, v)
        client.captureMessage(`User Action: ${name}`, 'info')
      })
      client.addBreadcrumb({ message: name, category: 'user_action', data: properties, level: 'info' })
    } catch (e) {
      console.warn('event report failed:', e)
    }
  }

  setUserContext(id: string, properties: Ctx = {}): void {
    const client = this.startedClient()
    if (!client) return
    try {
      client.setUser({ ...properties, id })
    } catch (e) {
      console.warn('user context failed:', e)
    }
  }

  setVpnContext(record: Ctx): void {
    const client = this.startedClient()
    if (!client) return
    Object.assign(vpnContextGlobal(), record)
    client.setContext('vpn_session', record)
  }

  setSystemContext(record: Ctx): void {
    const client = this.startedClient()
    if (!client) return
    Object.assign(vpnContextGlobal(), record)
    client.setContext('system_info', record)
  }

  logCriticalError(message: string, error: unknown, extra: Ctx = {}): void {
    const e = error as { stack?: string; name?: string } | undefined
    this.logVpnError({
      type: 'system',
      subtype: 'critical',
      message,
      context: { ...extra, error_stack: e?.stack, error_name: e?.name, timestamp: new Date().toISOString() },
      level: 'error',
      fingerprint: ['critical', message.slice(0, 50)],
    })
  }

  captureException(error: unknown, extras: Ctx = {}): void {
    const client = this.startedClient()
    if (!client) {
      console.error('Sentry Exception:', error, extras)
      return
    }
    try {
      client.captureException(error, { extra: extras })
    } catch (e) {
      console.warn('error report failed:', e)
    }
  }
}

async function storedProfiles(): Promise<ProfileLike[]> {
  const list = parse(await Readfile('data/profiles.yaml'))
  return Array.isArray(list) ? (list as ProfileLike[]) : []
}

function localStorageOrNone(): Storage | undefined {
  try {
    return globalThis.localStorage
  } catch {
    return undefined
  }
}

async function isDevMode(): Promise<boolean> {
  try {
    return (await IsDevMode()) === true
  } catch {
    return false
  }
}

/** The dependencies of the real page: the host, local storage and the Sentry browser client. */
export function pageSentryDeps(): SentryDeps {
  return {
    client: () => import('./sentryClient'),
    dsn: async () => {
      const dsn = (await loadBuildSettings()).sentryDsn ?? ''
      if (!dsn) return ''
      if (usableDsn(dsn, await isDevMode())) return dsn
      console.warn('Sentry disabled: the DSN must be an https URL')
      return ''
    },
    appVersion: () => GetAppVersion(),
    profiles: storedProfiles,
    storage: localStorageOrNone,
  }
}
