// Usage events and the remote configuration (the API host). Both stay off
// while the build carries no analytics configuration, and their code is
// fetched only when it carries one.
import type { FirebaseApp } from 'firebase/app'
import type { Analytics } from 'firebase/analytics'
import type { RemoteConfig } from 'firebase/remote-config'
import { buildSettings, loadBuildSettings } from '../settings'
import { scrubText } from './scrub'

/** Our own limit on the remote-configuration fetch: the client's can hang on a network that drops packets. */
export const REMOTE_CONFIG_DEADLINE_MS = 8000

const FIREBASE_FIELDS = ['apiKey', 'authDomain', 'projectId', 'storageBucket', 'messagingSenderId', 'appId', 'measurementId']

export type FirebaseClient = typeof import('./firebaseClient')

let firebase: FirebaseClient | undefined
let app: FirebaseApp | undefined
let analytics: Analytics | undefined
let remoteConfig: RemoteConfig | undefined
let fallbackApiHost = buildSettings().apiHostFallback

/** The seams the tests replace: the settings source and the remote fetch. */
export const analyticsDeps = {
  settings: loadBuildSettings,
  loadClient: (): Promise<FirebaseClient> => import('./firebaseClient'),
  fetchRemote: (rc: RemoteConfig, client: FirebaseClient) => client.fetchAndActivate(rc),
  deadlineMs: REMOTE_CONFIG_DEADLINE_MS,
}

export function isConfigured(config: Record<string, string> | undefined): boolean {
  return !!config && FIREBASE_FIELDS.every((k) => typeof config[k] === 'string' && config[k] !== '')
}

function analyticsClient(): Analytics | undefined {
  if (!app || !firebase) return undefined
  if (!analytics) {
    try {
      analytics = firebase.getAnalytics(app)
    } catch {
      analytics = undefined
    }
  }
  return analytics
}

function remoteConfigClient(client: FirebaseClient): RemoteConfig {
  if (!remoteConfig) {
    remoteConfig = client.getRemoteConfig(app)
    remoteConfig.settings.minimumFetchIntervalMillis = 0
    remoteConfig.settings.fetchTimeoutMillis = analyticsDeps.deadlineMs
    remoteConfig.defaultConfig = { api_domain: fallbackApiHost }
  }
  return remoteConfig
}

export async function initAnalytics(): Promise<boolean> {
  if (app) return true
  try {
    const settings = await analyticsDeps.settings()
    if (settings.apiHostFallback) fallbackApiHost = settings.apiHostFallback
    if (!isConfigured(settings.firebase)) {
      console.info('Firebase disabled: no analytics configuration in this build')
      return false
    }
    const client = await analyticsDeps.loadClient()
    firebase = client
    app = client.getApps()[0] ?? client.initializeApp(settings.firebase)
    analyticsClient()
    remoteConfigClient(client)
    console.log('Firebase initialized successfully')
    return true
  } catch (e) {
    console.error('Error initializing Firebase:', e)
    return false
  }
}

export function withDeadline<T>(work: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`remote config fetch timed out after ${ms} ms`)), ms)
    work.then(
      (v) => {
        clearTimeout(timer)
        resolve(v)
      },
      (e) => {
        clearTimeout(timer)
        reject(e)
      },
    )
  })
}

/** The API host to hand to the host: the remote value when one is active, else the fallback host. */
export async function fetchApiDomainSetting(): Promise<string> {
  try {
    if (!app || !firebase) {
      await initAnalytics()
      return fallbackApiHost
    }
    const rc = remoteConfigClient(firebase)
    await withDeadline(analyticsDeps.fetchRemote(rc, firebase), analyticsDeps.deadlineMs)
    return firebase.getValue(rc, 'api_domain').asString() || fallbackApiHost
  } catch (e) {
    console.error('Error fetching remote config:', e)
    return fallbackApiHost
  }
}

function send(name: string, params: Record<string, unknown>): void {
  const client = analyticsClient()
  if (!client || !firebase) return
  try {
    const clean: Record<string, unknown> = {}
    for (const [k, v] of Object.entries(params)) clean[k] = typeof v === 'string' ? scrubText(v) : v
    firebase.logEvent(client, name, clean)
  } catch (e) {
    console.warn('analytics event failed:', e)
  }
}

export function trackAppLaunch(version: string): void {
  send('desktop_win_launch', { app_version: version })
}

export function logAnalyticsError(name: string, message: string): void {
  send(name, { error_type: name, error_message: message })
}

/** Forgets the started clients (tests only). */
export function resetAnalyticsForTests(): void {
  firebase = undefined
  app = undefined
  analytics = undefined
  remoteConfig = undefined
  fallbackApiHost = buildSettings().apiHostFallback
}
