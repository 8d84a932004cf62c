// Error reporting and usage events for the page: the one `sentryService`, the
// failure tracker, the analytics wrappers and the shapes the shell plugs in.
import { setConfigErrorTracker } from '../composables/useKeyProfile'
import { fetchApiDomainSetting, initAnalytics, logAnalyticsError, trackAppLaunch } from './analytics'
import type { ProfileLike } from './hash'
import { pageSentryDeps, SentryService } from './sentry'
import { profileInfo, VpnErrorTracker } from './tracker'
import { errorText } from '../utils/errors'

export * from './analytics'
export * from './classifiers'
export { anonymousUserId, profileUserId, serverUserId, sha256Hex, simpleHash } from './hash'
export { addProfileSecrets, scrubText, scrubValue } from './scrub'
export { SentryService, usableDsn, type SentryDeps, type VpnErrorReport } from './sentry'
export { VpnErrorTracker, type ProfileInfo, type SystemInfo } from './tracker'

type Ctx = Record<string, unknown>

let service: SentryService | undefined

/** The page's error-reporting service, once `installTelemetry` has run. */
export function sentryService(): SentryService | undefined {
  return service
}

export const vpnErrorTracker = new VpnErrorTracker(() => service, logAnalyticsError)

/**
 * Starts the error-reporting client (nothing waits for it), publishes it as
 * the global `sentryService` and routes the key composable's failures to it.
 * Runs once; later calls return the same service.
 */
export function installTelemetry(): SentryService {
  if (service) return service
  service = new SentryService(pageSentryDeps())
  ;(globalThis as unknown as { sentryService?: SentryService }).sentryService = service
  setConfigErrorTracker(vpnErrorTracker)
  return service
}

/** Uncaught errors and unhandled rejections become operation errors. */
export function installGlobalHandlers(target: Window): void {
  const system = () => ({ appVersion: service?.appVersion() ?? 'unknown', osVersion: target.navigator?.userAgent ?? 'unknown' })
  target.addEventListener('error', (ev: ErrorEvent) => {
    vpnErrorTracker.trackOperationError(
      'unhandled_error',
      ev.error ?? ev.message,
      { operationStep: 'runtime', expectedBehavior: 'normal_operation' },
      undefined,
      system(),
    )
  })
  target.addEventListener('unhandledrejection', (ev: PromiseRejectionEvent) => {
    vpnErrorTracker.trackOperationError(
      'unhandled_promise_rejection',
      ev.reason,
      { operationStep: 'async_operation', expectedBehavior: 'promise_resolution' },
      undefined,
      system(),
    )
  })
}

/**
 * The calls the shell makes, in the shape it asks for: analytics errors may
 * come as `{ message }`.
 */
export function shellTelemetry() {
  return {
    initAnalytics: () => initAnalytics().then(() => undefined),
    trackAppLaunch,
    logEvent: (name: string, params?: Ctx) => service?.logEvent(name, params),
    logAnalyticsError: (name: string, params?: Ctx | string) =>
      logAnalyticsError(name, typeof params === 'string' ? params : errorText(params)),
    trackConnectionError: (kind: string, error: unknown, context?: Ctx, system?: Ctx) =>
      vpnErrorTracker.trackConnectionError(kind, error, context, system),
    trackOperationError: (kind: string, error: unknown, context?: Ctx, process?: Ctx, system?: Ctx) =>
      vpnErrorTracker.trackOperationError(kind, error, context, process, system),
    trackConfigError: (kind: string, error: unknown, context?: Ctx, system?: Ctx) =>
      vpnErrorTracker.trackConfigError(kind, error, context, system),
    trackNetworkError: (kind: string, error: unknown, context?: Ctx, system?: Ctx) =>
      vpnErrorTracker.trackNetworkError(kind, error, context, system),
    trackUpdateError: (stage: string, error: unknown, context?: Ctx, system?: Ctx) =>
      vpnErrorTracker.trackUpdateError(stage, error, context, system),
    getProfileInfo: profileInfo,
    getSystemInfo: () => vpnErrorTracker.getSystemInfo(),
    fetchApiDomainSetting,
    userId: () => service?.userId() ?? '',
    appVersion: () => service?.appVersion() ?? 'unknown',
    setUserContext: (id: string, props: Ctx) => service?.setUserContext(id, props),
    updateUserIdFromProfile: (profile: ProfileLike) => void service?.updateUserIdFromProfile(profile),
    installGlobalHandlers,
  }
}
