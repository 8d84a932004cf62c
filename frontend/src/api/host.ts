// The one place the call layer meets the bridge.
import { call } from '../bridge'
import type { FlagResult } from '../types'

export { call }

/** `data` of a successful result; a failed one throws its `data` text unchanged. */
export function flagData(result: FlagResult): string {
  if (result === null || typeof result !== 'object' || typeof result.flag !== 'boolean') {
    throw 'unexpected answer from the host: ' + JSON.stringify(result)
  }
  if (!result.flag) throw result.data
  return result.data
}

/** Calls an operation that answers with a `FlagResult` and applies the throwing rule. */
export async function callFlag(op: string, ...args: unknown[]): Promise<string> {
  return flagData(await call<FlagResult>(op, ...args))
}
