// The store "logs": the core's output lines and the scheduled tasks' run records.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef, triggerRef } from 'vue'
import { showMessage } from '../kernel/feedback'

export const MAX_KERNEL_LOG_LINES = 9000

// The core may stamp its lines in the China time zone; the stamp says nothing here.
const CN_STAMP = /\+0800 \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} /

export interface ScheduledTaskLog {
  name: string
  startTime: number
  endTime: number
  result: string[]
}

/** The line as stored: without a "+0800 date time " prefix, else whole. */
export function stripKernelStamp(line: string): string {
  const m = CN_STAMP.exec(line)
  return m ? line.slice(m.index + m[0].length) : line
}

export const useLogsStore = defineStore('logs', () => {
  // A debug-level core prints many lines a second: the list is changed in place
  // and announced once per line, not watched element by element.
  const kernelLogs = shallowRef<string[]>([])
  const scheduledtasksLogs = ref<ScheduledTaskLog[]>([])

  const isEmpty = computed(() => kernelLogs.value.length === 0)
  const isTasksLogEmpty = computed(() => scheduledtasksLogs.value.length === 0)

  function recordKernelLog(line: string): void {
    if (line.includes('FATAL')) showMessage('error', line)
    const list = kernelLogs.value
    list.unshift(stripKernelStamp(line))
    if (list.length > MAX_KERNEL_LOG_LINES) list.length = MAX_KERNEL_LOG_LINES
    triggerRef(kernelLogs)
  }

  function clearKernelLog(): void {
    kernelLogs.value = []
  }

  function recordScheduledTasksLog(record: ScheduledTaskLog): void {
    scheduledtasksLogs.value.unshift(record)
  }

  return { kernelLogs, scheduledtasksLogs, isEmpty, isTasksLogEmpty, recordKernelLog, clearKernelLog, recordScheduledTasksLog }
})
