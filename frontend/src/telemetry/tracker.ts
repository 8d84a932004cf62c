// The six kinds of failure report: each goes to the error-reporting service
// and, under the same name, to analytics. None of them throws.
import { GetEnv } from '../api'
import {
  categorizeErrorSeverity,
  getErrorLevel,
  isAutoFixableConfigError,
  isCriticalOperation,
  isCriticalProcess,
  isNetworkRecoverable,
  isRecoverableOperation,
  isRetryableError,
  isRollbackPossible,
  requiresAdminRights,
  requiresRestart,
} from './classifiers'
import { errorText } from '../utils/errors'
import { keyServer, sha256Hex, type ProfileLike } from './hash'
import type { ReportLevel, SentryService } from './sentry'

type Ctx = Record<string, unknown>

export interface SystemInfo {
  osVersion: string
  arch: string
  appVersion: string
  x64Level: number
}

export interface ProfileInfo {
  serverIP: string
  port: number
  protocol: string
  uuid: string
  sni?: string
  tagName?: string
}

/** What reports and usage events say of the key profile; the user id only as its digest. */
export async function profileInfo(profile: ProfileLike | undefined | null): Promise<ProfileInfo> {
  const server = keyServer(profile)
  const uuid = server?.uuid ? await sha256Hex(server.uuid) : 'unknown'
  const base = {
    serverIP: server?.server || 'unknown',
    port: Number(server?.server_port) || 0,
    protocol: 'vless',
    uuid,
  }
  if (!server) return base
  return { ...base, sni: server.tls?.server_name || 'unknown', tagName: server.tag_name || 'unknown' }
}

export type AnalyticsErrorSink = (name: string, message: string) => void

const asCtx = (c: unknown): Ctx => (c && typeof c === 'object' && !Array.isArray(c) ? (c as Ctx) : {})

function contextJson(ctx: Ctx): string {
  try {
    return JSON.stringify(ctx)
  } catch {
    return '{}'
  }
}

export class VpnErrorTracker {
  constructor(
    private readonly sentry: () => SentryService | undefined,
    private readonly analyticsError: AnalyticsErrorSink,
  ) {}

  extractErrorMessage = errorText

  private send(
    c: {
      prefix: string
      /** the analytics name's tail, when it is not the subtype */
      analyticsTail?: string
      type: string
      subtype: string
      consoleLine: string
      added: Ctx
      fingerprint: string[]
      level: ReportLevel
    },
    error: unknown,
    contexts: unknown[],
  ): void {
    try {
      const message = errorText(error)
      const merged: Ctx = Object.assign({}, ...contexts.map(asCtx))
      try {
        this.analyticsError(`${c.prefix}_${c.analyticsTail ?? c.subtype}`, `${message} - Context: ${contextJson(merged)}`)
      } catch {
        // analytics failures stay with analytics
      }
      this.sentry()?.logVpnError({
        type: c.type,
        subtype: c.subtype,
        message,
        context: { ...merged, ...c.added },
        fingerprint: c.fingerprint,
        level: c.level,
      })
      console.error(`${c.consoleLine} (${c.subtype}):`, error, merged)
    } catch (e) {
      console.warn('error report failed:', e)
    }
  }

  trackConnectionError(subtype: string, error: unknown, connection?: Ctx, system?: Ctx): void {
    const conn = asCtx(connection)
    const severity = categorizeErrorSeverity(subtype)
    this.send(
      {
        prefix: 'connection',
        type: 'connection',
        subtype,
        consoleLine: 'VPN Connection Error',
        added: { error_category: 'vpn_connection', retry_possible: isRetryableError(error), error_severity: severity },
        fingerprint: [`connection_${subtype}`, String(conn.protocol ?? 'unknown')],
        level: getErrorLevel(subtype),
      },
      error,
      [connection, system],
    )
    if (connection) {
      try {
        this.sentry()?.setVpnContext({ status: 'error', serverIP: conn.serverIP, protocol: conn.protocol })
      } catch {
        // context is best effort
      }
    }
  }

  trackConfigError(subtype: string, error: unknown, config?: Ctx, system?: Ctx): void {
    const cfg = asCtx(config)
    this.send(
      {
        prefix: 'config',
        type: 'config',
        subtype,
        consoleLine: 'VPN Configuration Error',
        added: { config_validation: cfg.validationErrors ?? [], auto_fixable: isAutoFixableConfigError(subtype) },
        fingerprint: [`config_${subtype}`, String(cfg.configFormat ?? 'unknown')],
        level: 'warning',
      },
      error,
      [config, system],
    )
  }

  trackOperationError(operation: string, error: unknown, op?: Ctx, process?: Ctx, system?: Ctx): void {
    const critical = isCriticalOperation(operation)
    this.send(
      {
        prefix: 'operation',
        type: 'operation',
        subtype: operation,
        consoleLine: 'VPN Operation Error',
        added: { operation_critical: critical, recovery_possible: isRecoverableOperation(operation, error) },
        fingerprint: [`operation_${operation}`, String(asCtx(process).processName ?? 'unknown')],
        level: critical ? 'error' : 'warning',
      },
      error,
      [op, process, system],
    )
  }

  trackProcessError(process: string, error: unknown, proc?: Ctx, system?: Ctx): void {
    const critical = isCriticalProcess(process)
    this.send(
      {
        prefix: 'process',
        analyticsTail: process,
        type: 'system',
        subtype: `process_${process}`,
        consoleLine: 'Process Error',
        added: { process_critical: critical, restart_required: requiresRestart(process, error) },
        fingerprint: ['process_error', process],
        level: critical ? 'error' : 'warning',
      },
      error,
      [proc, system],
    )
    if (proc) {
      try {
        this.sentry()?.setSystemContext({ processes: process, memoryUsage: asCtx(proc).memoryUsage })
      } catch {
        // context is best effort
      }
    }
  }

  trackUpdateError(stage: string, error: unknown, update?: Ctx, system?: Ctx): void {
    this.send(
      {
        prefix: 'update',
        type: 'update',
        subtype: stage,
        consoleLine: 'Update Error',
        added: { update_critical: stage === 'install', rollback_possible: isRollbackPossible(stage) },
        fingerprint: [`update_${stage}`, String(asCtx(update).currentVersion ?? 'unknown')],
        level: stage === 'install' ? 'error' : 'warning',
      },
      error,
      [update, system],
    )
  }

  trackNetworkError(kind: string, error: unknown, network?: Ctx, system?: Ctx): void {
    this.send(
      {
        prefix: 'network',
        type: 'network',
        subtype: kind,
        consoleLine: 'Network Error',
        added: { network_recovery: isNetworkRecoverable(kind), requires_admin: requiresAdminRights(kind) },
        fingerprint: [`network_${kind}`, String(asCtx(network).networkAdapter ?? 'unknown')],
        level: 'error',
      },
      error,
      [network, system],
    )
  }

  async getSystemInfo(): Promise<SystemInfo> {
    const info: SystemInfo = { osVersion: 'unknown', arch: 'unknown', appVersion: 'unknown', x64Level: 0 }
    try {
      const env = await GetEnv()
      info.osVersion = env?.os || 'unknown'
      info.arch = env?.arch || 'unknown'
      info.appVersion = env?.version || 'unknown'
      info.x64Level = Number(env?.x64Level) || 0
    } catch {
      // the host did not answer: every field stays unknown
    }
    return info
  }

  getProfileInfo = profileInfo
}
