// How a failure becomes a text. Failures arrive as bare texts (the host's
// rejections, the call layer's thrown `data`), as Error objects, or as records
// carrying a `message`.

/**
 * The failure's own message: the non-empty `message` text of an error or
 * error-like record. A failure thrown as a bare text has none, so the screens
 * show their own fallback text for it instead of an untranslated host text.
 */
export function failureMessage(e: unknown): string | undefined {
  if (e === null || typeof e !== 'object') return undefined
  const m = (e as { message?: unknown }).message
  return typeof m === 'string' && m !== '' ? m : undefined
}

/**
 * The failure as a text for logs, reports and rejections: a bare text as it is,
 * else its message, else its text form, else "Unknown error".
 */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e
  const m = failureMessage(e)
  if (m !== undefined) return m
  try {
    const text = e === undefined || e === null ? '' : String(e)
    return text || 'Unknown error'
  } catch {
    return 'Unknown error'
  }
}

/**
 * Throws, as a bare text, when an HTTP answer is not a success:
 * "<name> : <url> answered with status N; <kept>". Callers that replace a file
 * with the answer call it first, so an error page never takes the file's place.
 */
export function refuseErrorStatus(name: string, url: string, status: number, kept: string): void {
  if (status < 200 || status > 299) throw `${name} : ${url} answered with status ${status}; ${kept}`
}
