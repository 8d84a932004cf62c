// Error reporting and usage events as the shell calls them. Until the reporting
// services are installed with setTelemetry every call does nothing.
/* eslint-disable @typescript-eslint/no-explicit-any */
type Ctx = Record<string, unknown>

export interface Telemetry {
  initAnalytics(): Promise<void> | void
  trackAppLaunch(version: string): Promise<void> | void
  logEvent(name: string, params?: Ctx): void
  logAnalyticsError(name: string, params?: Ctx): void
  trackConnectionError(kind: string, error: unknown, context?: Ctx, system?: Ctx): void
  trackOperationError(kind: string, error: unknown, context?: Ctx, system?: Ctx): void
  trackConfigError(kind: string, error: unknown, context?: Ctx, system?: Ctx): void
  trackNetworkError(kind: string, error: unknown, context?: Ctx): void
  getProfileInfo(profile?: any): { server_ip: string; server_name: string; protocol?: string; port?: number }
  getSystemInfo(): Promise<{ appVersion: string; osVersion: string }> | { appVersion: string; osVersion: string }
  fetchApiDomainSetting(): Promise<string | undefined | null> | string | undefined | null
  userId(): string
  setUserContext(id: string, props: Ctx): void
  updateUserIdFromProfile(profile: any): void
  installGlobalHandlers(target: Window): void
}

const nothing: Telemetry = {
  initAnalytics() {},
  trackAppLaunch() {},
  logEvent() {},
  logAnalyticsError() {},
  trackConnectionError() {},
  trackOperationError() {},
  trackConfigError() {},
  trackNetworkError() {},
  getProfileInfo(profile?: any) {
    const server = profile?.outbounds?.[0]?.outbounds?.[0]
    return {
      server_ip: server?.server ?? '',
      server_name: server?.tls?.server_name ?? '',
      protocol: server?.type,
      port: server?.server_port,
    }
  },
  getSystemInfo: () => ({ appVersion: 'unknown', osVersion: 'unknown' }),
  fetchApiDomainSetting: () => undefined,
  userId: () => '',
  setUserContext() {},
  updateUserIdFromProfile() {},
  installGlobalHandlers() {},
}

export const telemetry: Telemetry = { ...nothing }

export function setTelemetry(replacement: Partial<Telemetry>): void {
  Object.assign(telemetry, replacement)
}

export function resetTelemetry(): void {
  Object.assign(telemetry, nothing)
}

/** Routes the shell's calls to the page's error reporting and analytics. */
export function connectTelemetry(t: typeof import('../telemetry')): void {
  setTelemetry({
    initAnalytics: async () => {
      await t.initAnalytics()
    },
    trackAppLaunch: (version) => t.trackAppLaunch(version),
    logEvent: (name, params) => t.sentryService()?.logEvent(name, params),
    logAnalyticsError: (name, params) => t.logAnalyticsError(name, String(params?.message ?? '')),
    trackConnectionError: (kind, error, context, system) => t.vpnErrorTracker.trackConnectionError(kind, error, context, system),
    trackOperationError: (kind, error, context, system) =>
      t.vpnErrorTracker.trackOperationError(kind, error, context, undefined, system),
    trackConfigError: (kind, error, context, system) => t.vpnErrorTracker.trackConfigError(kind, error, context, system),
    trackNetworkError: (kind, error, context) => t.vpnErrorTracker.trackNetworkError(kind, error, context),
    getSystemInfo: () => t.vpnErrorTracker.getSystemInfo(),
    fetchApiDomainSetting: () => t.fetchApiDomainSetting(),
    userId: () => t.sentryService()?.userId() ?? '',
    setUserContext: (id, props) => t.sentryService()?.setUserContext(id, props),
    updateUserIdFromProfile: (profile) => void t.sentryService()?.updateUserIdFromProfile(profile),
    installGlobalHandlers: (target) => t.installGlobalHandlers(target),
  })
}
