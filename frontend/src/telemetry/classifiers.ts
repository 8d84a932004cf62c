// How a failure is weighed before it is reported.
import { errorText } from '../utils/errors'

const lower = (error: unknown) => errorText(error).toLowerCase()

const RETRYABLE = ['timeout', 'network unreachable', 'connection refused', 'temporary failure', 'dns resolution failed']

export function isRetryableError(error: unknown): boolean {
  const m = lower(error)
  return RETRYABLE.some((s) => m.includes(s))
}

export type Severity = 'critical' | 'high' | 'medium' | 'low'

export function categorizeErrorSeverity(subtype: string): Severity {
  if (['auth_failed', 'invalid_config', 'process_crash'].includes(subtype)) return 'critical'
  if (['connection_timeout', 'server_unreachable'].includes(subtype)) return 'high'
  if (['dns_resolution', 'proxy_error'].includes(subtype)) return 'medium'
  return 'low'
}

export type Level = 'error' | 'warning' | 'info'

export function getErrorLevel(subtype: string): Level {
  const s = categorizeErrorSeverity(subtype)
  if (s === 'critical' || s === 'high') return 'error'
  return s === 'medium' ? 'warning' : 'info'
}

export function isAutoFixableConfigError(subtype: string): boolean {
  return ['invalid_format', 'missing_field', 'deprecated_option'].includes(subtype)
}

export function isCriticalOperation(operation: string): boolean {
  return ['start_kernel', 'stop_kernel', 'system_proxy'].includes(operation)
}

export function isRecoverableOperation(operation: string, error: unknown): boolean {
  return !isCriticalOperation(operation) || isRetryableError(error)
}

export function isCriticalProcess(process: string): boolean {
  return process === 'sing-box' || process === 'main-app'
}

export function requiresRestart(process: string, error: unknown): boolean {
  return isCriticalProcess(process) || lower(error).includes('crash')
}

export function isRollbackPossible(stage: string): boolean {
  return stage === 'download' || stage === 'install'
}

export function isNetworkRecoverable(kind: string): boolean {
  return kind !== 'adapter' && kind !== 'firewall'
}

export function requiresAdminRights(kind: string): boolean {
  return ['firewall', 'adapter', 'routing'].includes(kind)
}
