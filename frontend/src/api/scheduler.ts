// Cron entries whose firings arrive as events.
import type { FlagResult } from '../types'
import { call, callFlag } from './host'

export const SchedulerOps = {
  AddScheduledTask: (cron: string, eventName: string) => call<FlagResult>('AddScheduledTask', cron, eventName),
  RemoveScheduledTask: (id: number) => call<void>('RemoveScheduledTask', id),
  ValidateCron: (expression: string) => call<FlagResult>('ValidateCron', expression),
}

/** The entry's id; the event `eventName` arrives at every firing. */
export async function AddScheduledTask(cron: string, eventName: string): Promise<number> {
  return Number(await callFlag('AddScheduledTask', cron, eventName))
}

/** Never throws: an entry that is already gone needs no removal. */
export async function RemoveScheduledTask(id: number): Promise<void> {
  try {
    await call('RemoveScheduledTask', id)
  } catch (e) {
    console.warn(`RemoveScheduledTask ${id}:`, e)
  }
}

export const ValidateCron = (expression: string) => callFlag('ValidateCron', expression)
