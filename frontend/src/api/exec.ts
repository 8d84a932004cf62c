// Child processes: plain calls and their throwing wrappers.
import type { ExecOptions, FlagResult } from '../types'
import { sampleID } from '../utils/helpers'
import { EventsOff, EventsOn } from './events'
import { call, callFlag, flagData } from './host'

const NO_OPTIONS: ExecOptions = { convert: false, env: {} }

export const ExecOps = {
  Exec: (path: string, args: string[], options: ExecOptions = NO_OPTIONS) =>
    call<FlagResult>('Exec', path, args, options),
  ExecBackground: (path: string, args: string[], outEvent: string, endEvent: string, options: ExecOptions = NO_OPTIONS) =>
    call<FlagResult>('ExecBackground', path, args, outEvent, endEvent, options),
  ProcessInfo: (pid: number) => call<FlagResult>('ProcessInfo', pid),
  KillProcess: (pid: number) => call<FlagResult>('KillProcess', pid),
}

/** The program's combined output once it has finished. */
export const Exec = (path: string, args: string[], options: Partial<ExecOptions> = {}) =>
  callFlag('Exec', path, args, { ...NO_OPTIONS, ...options })

/**
 * Starts a program and follows it: each output line goes to `onOutput`, the
 * end to `onEnd`. Resolves with the process id.
 */
export async function ExecBackground(
  path: string,
  args: string[],
  onOutput: (line: string) => void,
  onEnd: () => void,
  options: Partial<ExecOptions> = {},
): Promise<number> {
  const outEvent = sampleID()
  const endEvent = sampleID()
  // Listen before the start: a program that ends at once would otherwise end unheard.
  EventsOn(outEvent, (line: string) => onOutput(line))
  EventsOn(endEvent, () => {
    try {
      onEnd()
    } finally {
      EventsOff(outEvent, endEvent)
    }
  })
  let result: FlagResult
  try {
    result = await call<FlagResult>('ExecBackground', path, args, outEvent, endEvent, { ...NO_OPTIONS, ...options })
    return Number(flagData(result))
  } catch (e) {
    EventsOff(outEvent, endEvent)
    throw e
  }
}

export const ProcessInfo = (pid: number) => callFlag('ProcessInfo', pid)
export const KillProcess = (pid: number) => callFlag('KillProcess', pid)
