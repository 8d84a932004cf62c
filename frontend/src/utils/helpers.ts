// Small shared functions; all of them are also members of the global `Plugins` object.

/** The constructor of async functions: profile scripts and plugins are built with it. */
export const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor as FunctionConstructor

/** "ID_" and up to 8 base-36 characters: fresh ids and event names. */
export function sampleID(): string {
  return 'ID_' + Math.random().toString(36).slice(2, 10)
}

export interface Debounced<A extends unknown[]> {
  (...args: A): Promise<void>
  /** Drops the pending run; the calls that waited for it resolve with nothing. */
  cancel(): void
}

/**
 * Runs `fn` with the last call's arguments once `ms` have passed without a call.
 * Every call made while that timer was pending settles with that run.
 */
export function debounce<A extends unknown[]>(fn: (...args: A) => unknown, ms: number): Debounced<A> {
  let timer: ReturnType<typeof setTimeout> | undefined
  let lastArgs: A
  let waiting: { resolve: () => void; reject: (e: unknown) => void }[] = []

  const debounced = ((...args: A) => {
    lastArgs = args
    if (timer !== undefined) clearTimeout(timer)
    const settled = new Promise<void>((resolve, reject) => waiting.push({ resolve, reject }))
    timer = setTimeout(async () => {
      timer = undefined
      const batch = waiting
      waiting = []
      try {
        await fn(...lastArgs)
        for (const w of batch) w.resolve()
      } catch (e) {
        for (const w of batch) w.reject(e)
      }
    }, ms)
    return settled
  }) as Debounced<A>

  debounced.cancel = () => {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
    // A dropped run must not leave its callers waiting for ever.
    const batch = waiting
    waiting = []
    for (const w of batch) w.resolve()
  }
  return debounced
}

/**
 * `fn`'s result, or nothing when it throws. A promise that rejects settles with
 * nothing too, so `await ignoredError(Removefile, path)` never throws.
 */
export function ignoredError<A extends unknown[], R>(fn: (...args: A) => Promise<R>, ...args: A): Promise<R | undefined>
export function ignoredError<A extends unknown[], R>(fn: (...args: A) => R, ...args: A): R | undefined
export function ignoredError<A extends unknown[], R>(fn: (...args: A) => R, ...args: A): unknown {
  try {
    const result = fn(...args)
    if (result !== null && typeof (result as { then?: unknown } | undefined)?.then === 'function')
      return Promise.resolve(result).catch(() => undefined)
    return result
  } catch {
    return undefined
  }
}

/** A copy through JSON text (functions and undefined values are left out). */
export function deepClone<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

export function isPlainRecord(value: unknown): value is Record<string, unknown> {
  if (value === null || typeof value !== 'object') return false
  const proto = Object.getPrototypeOf(value)
  return proto === Object.prototype || proto === null
}

/**
 * Merges plain-record sources into `target` (replaced by {} when it is not a
 * plain record). Nested records merge; any other value, lists included, replaces.
 */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function deepAssign(target: any, ...sources: unknown[]): any {
  if (!isPlainRecord(target)) target = {}
  for (const source of sources) {
    if (!isPlainRecord(source)) continue
    for (const key of Object.keys(source)) {
      if (key === '__proto__') continue
      const value = source[key]
      if (value === target) continue
      if (isPlainRecord(value)) target[key] = deepAssign(target[key], value)
      else target[key] = value
    }
  }
  return target
}

/** A shallow copy without the named keys. */
export function omit<T extends Record<string, unknown>, K extends keyof T>(record: T, keys: K[]): Omit<T, K> {
  const out: Record<string, unknown> = { ...record }
  for (const k of keys) delete out[k as string]
  return out as Omit<T, K>
}

export function omitArray<T extends Record<string, unknown>, K extends keyof T>(list: T[], keys: K[]): Omit<T, K>[] {
  return list.map((item) => omit(item, keys))
}

/** The value at a dotted path of keys, or undefined. */
export function getValue(record: unknown, path: string): unknown {
  let value: unknown = record
  for (const key of path.split('.')) {
    if (value === null || value === undefined) return undefined
    value = (value as Record<string, unknown>)[key]
  }
  return value
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

/** Runs `fn` at once and then every `ms`; returns the interval's id. */
export function setIntervalImmediately(fn: () => unknown, ms: number): ReturnType<typeof setInterval> {
  fn()
  return setInterval(fn, ms)
}
