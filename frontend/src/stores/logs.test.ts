import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { resetFeedbackServices, setFeedbackServices } from '../kernel/feedback'
import { MAX_KERNEL_LOG_LINES, useLogsStore } from './logs'

let shown: string[]

beforeEach(() => {
  setActivePinia(createPinia())
  shown = []
  setFeedbackServices({
    message: (_type, text) => {
      shown.push(text)
      return { update() {}, destroy() {} }
    },
  })
})
afterEach(resetFeedbackServices)

describe('recordKernelLog', () => {
  it.each([
    ['+0800 2026-12-15 07:30:01 INFO[0000] sing-box started', 'INFO[0000] sing-box started'],
    ['+0000 2026-12-15 07:30:01 INFO[0000] sing-box started', '+0000 2026-12-15 07:30:01 INFO[0000] sing-box started'],
    ['+0800 2026-12-15 7:30:01 INFO x', '+0800 2026-12-15 7:30:01 INFO x'],
    ['INFO[0000] plain', 'INFO[0000] plain'],
  ])('stores %j as %j', (line, stored) => {
    const logs = useLogsStore()
    logs.recordKernelLog(line)
    expect(logs.kernelLogs).toEqual([stored])
  })

  it('keeps the newest first and drops the oldest beyond the cap', () => {
    const logs = useLogsStore()
    for (let i = 0; i <= MAX_KERNEL_LOG_LINES; i++) logs.recordKernelLog(`line ${i}`)
    expect(logs.kernelLogs).toHaveLength(MAX_KERNEL_LOG_LINES)
    expect(logs.kernelLogs[0]).toBe(`line ${MAX_KERNEL_LOG_LINES}`)
    expect(logs.kernelLogs.at(-1)).toBe('line 1')
    logs.clearKernelLog()
    expect(logs.isEmpty).toBe(true)
  })

  it('shows FATAL lines as error messages', () => {
    const logs = useLogsStore()
    logs.recordKernelLog('INFO all good')
    logs.recordKernelLog('FATAL[0000] start service: listen tcp 127.0.0.1:20122: address already in use')
    expect(shown).toEqual(['FATAL[0000] start service: listen tcp 127.0.0.1:20122: address already in use'])
  })
})

it('recordScheduledTasksLog puts the newest first', () => {
  const logs = useLogsStore()
  expect(logs.isTasksLogEmpty).toBe(true)
  logs.recordScheduledTasksLog({ name: 'a', startTime: 1, endTime: 2, result: [] })
  logs.recordScheduledTasksLog({ name: 'b', startTime: 3, endTime: 4, result: [] })
  expect(logs.scheduledtasksLogs.map((r) => r.name)).toEqual(['b', 'a'])
})
