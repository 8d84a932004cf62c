// Keeps the key's credentials out of every report: the user id, the
// controller secret, access links and tokens in addresses. The clients collect
// breadcrumbs and URLs by themselves, so whole events pass through here.

const REDACTED = '[redacted]'
const known = new Set<string>()

/** Remembers a secret value so that it is cut from every later report. */
export function addSecret(value: unknown): void {
  if (typeof value === 'string' && value.length >= 6) known.add(value)
}

export function clearSecrets(): void {
  known.clear()
}

/** Notes the secrets a profile carries: user ids, passwords and the controller secret. */
export function addProfileSecrets(profile: unknown, depth = 0): void {
  if (!profile || typeof profile !== 'object' || depth > 8) return
  for (const [k, v] of Object.entries(profile as Record<string, unknown>)) {
    if (typeof v === 'string' && (k === 'uuid' || k === 'secret' || k === 'password')) addSecret(v)
    else if (v && typeof v === 'object') addProfileSecrets(v, depth + 1)
  }
}

const PATTERNS: Array<[RegExp, string]> = [
  [/\b(vless|vmess|trojan|ss|hysteria2?|tuic):\/\/[^\s"'<>]+/gi, `$1://${REDACTED}`],
  [/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi, REDACTED],
  [/([?&#;](?:token|secret|uuid|key|access_key|password)=)[^&#\s"']*/gi, `$1${REDACTED}`],
  [/(\/user\/)[^/?#\s"']+/g, `$1${REDACTED}`],
  [/(Bearer\s+)[^\s"']+/gi, `$1${REDACTED}`],
]

export function scrubText(text: string): string {
  let out = text
  for (const s of known) if (out.includes(s)) out = out.split(s).join(REDACTED)
  for (const [re, to] of PATTERNS) out = out.replace(re, to)
  return out
}

/** A copy of `value` with every text scrubbed (keys too), cycles and deep nesting cut. */
export function scrubValue<T>(value: T, depth = 0, seen = new WeakSet<object>()): T {
  if (typeof value === 'string') return scrubText(value) as T
  if (!value || typeof value !== 'object') return value
  if (depth > 12 || seen.has(value as object)) return value
  seen.add(value as object)
  if (Array.isArray(value)) return value.map((v) => scrubValue(v, depth + 1, seen)) as T
  const proto = Object.getPrototypeOf(value)
  if (proto !== Object.prototype && proto !== null) return value
  const out: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) out[scrubText(k)] = scrubValue(v, depth + 1, seen)
  return out as T
}
