// Error reporting and usage events as the shell calls them. Until the reporting
// services are installed with setTelemetry every call does nothing.
/* eslint-disable @typescript-eslint/no-explicit-any */
import type { ProfileInfo } from '../telemetry/tracker'

type Ctx = Record<string, unknown>

export interface Telemetry {
  initAnalytics(): Promise<void> | void
  trackAppLaunch(version: string): Promise<void> | void
  logEvent(name: string, params?: Ctx): void
  logAnalyticsError(name: string, params?: Ctx): void
  trackConnectionError(kind: string, error: unknown, context?: Ctx, system?: Ctx): void
  trackOperationError(kind: string, error: unknown, context?: Ctx, process?: Ctx, system?: Ctx): void
  trackConfigError(kind: string, error: unknown, context?: Ctx, system?: Ctx): void
  trackNetworkError(kind: string, error: unknown, context?: Ctx, system?: Ctx): void
  trackUpdateError(stage: string, error: unknown, context?: Ctx, system?: Ctx): void
  getProfileInfo(profile?: any): Promise<ProfileInfo>
  getSystemInfo(): Promise<{ appVersion: string; osVersion: string }> | { appVersion: string; osVersion: string }
  fetchApiDomainSetting(): Promise<string | undefined | null> | string | undefined | null
  userId(): string
  /** The host's version as the error reports know it. */
  appVersion(): string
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
  trackUpdateError() {},
  getProfileInfo: async () => ({ serverIP: 'unknown', port: 0, protocol: 'vless', uuid: 'unknown' }),
  getSystemInfo: () => ({ appVersion: 'unknown', osVersion: 'unknown' }),
  fetchApiDomainSetting: () => undefined,
  userId: () => '',
  appVersion: () => 'unknown',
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
  setTelemetry(t.shellTelemetry())
}
