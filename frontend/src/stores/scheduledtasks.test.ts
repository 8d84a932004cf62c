import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { parse } from 'yaml'
import { settle } from '../kernel/testFixtures'
import { installFakeHost, ok, type FakeHost } from '../test/fakeHost'
import { SCHEDULED_TASKS_FILE, useScheduledTasksStore, type ScheduledTask } from './scheduledtasks'
import { useLogsStore } from './logs'
import { useRulesetsStore } from './rulesets'
import { usePluginsStore } from './plugins'

let host: FakeHost
let nextHostId: number
const logs = () => useLogsStore().scheduledtasksLogs

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  host = installFakeHost()
  nextHostId = 1
  host.answer('AddScheduledTask', () => ok(String(nextHostId++)))
  host.answer('RemoveScheduledTask', () => null)
  host.answer('Notify', () => ok())
})

afterEach(() => vi.useRealTimers())

function task(id: string, over: Partial<ScheduledTask> = {}): ScheduledTask {
  return {
    id,
    name: `task ${id}`,
    type: 'run::script',
    cron: '@every 1h',
    disabled: false,
    notification: false,
    subscriptions: [],
    rulesets: [],
    plugins: [],
    script: '',
    lastTime: 0,
    ...over,
  }
}

async function storeWith(...list: ScheduledTask[]) {
  host.files.set(SCHEDULED_TASKS_FILE, JSON.stringify(list))
  const store = useScheduledTasksStore()
  await settle(store.setupScheduledTasks())
  return store
}

const adds = () => host.callsOf('AddScheduledTask')
const removes = () => host.callsOf('RemoveScheduledTask').map((a) => a[0])

describe('registration', () => {
  it('registers each enabled task at load', async () => {
    await storeWith(task('A'), task('B', { disabled: true }), task('C', { cron: '0 3 * * *' }))
    expect(adds()).toEqual([
      ['@every 1h', 'A'],
      ['0 3 * * *', 'C'],
    ])
  })

  it.each([
    ['disabling a task', (s: any) => (s.scheduledtasks[0].disabled = true), [[1, 2], ['C']]],
    ['changing a cron', (s: any) => (s.scheduledtasks[1].cron = '@every 5m'), [[1, 2], ['A', 'C']]],
    ['enabling a task', (s: any) => (s.scheduledtasks[2].disabled = false), [[1, 2], ['A', 'C', 'D']]],
  ])('%s removes every registration and makes the enabled ones again', async (_, change, [removedIds, addedTasks]) => {
    const store = await storeWith(task('A'), task('C'), task('D', { disabled: true }))
    host.calls.length = 0
    change(store)
    await settle(Promise.resolve())
    await vi.advanceTimersByTimeAsync(10)
    expect(removes()).toEqual(removedIds)
    expect(adds().map((a) => a[1])).toEqual(addedTasks)
  })

  it('leaves the registrations alone when only other fields change', async () => {
    const store = await storeWith(task('A'))
    host.calls.length = 0
    store.scheduledtasks[0].name = 'renamed'
    store.scheduledtasks[0].lastTime = 5
    await vi.advanceTimersByTimeAsync(10)
    expect(removes()).toEqual([])
    expect(adds()).toEqual([])
  })

  it('removeScheduledTasks removes every registration', async () => {
    const store = await storeWith(task('A'), task('B'))
    await settle(store.removeScheduledTasks())
    expect(removes()).toEqual([1, 2])
  })

  it('runs the task when its event fires', async () => {
    ;(globalThis as any).__fired = 0
    await storeWith(task('A', { script: 'globalThis.__fired++' }))
    host.emit('A')
    await vi.advanceTimersByTimeAsync(50)
    expect((globalThis as any).__fired).toBe(1)
    delete (globalThis as any).__fired
  })

  it('rejects a store file that is not valid YAML, registering and writing nothing', async () => {
    host.files.set(SCHEDULED_TASKS_FILE, '[')
    await expect(settle(useScheduledTasksStore().setupScheduledTasks())).rejects.toMatch(SCHEDULED_TASKS_FILE)
    expect(adds()).toEqual([])
    expect(host.callsOf('Writefile')).toEqual([])
  })
})

describe('runScheduledTask', () => {
  it('collects each item result or failure message, notifies and records the run', async () => {
    vi.setSystemTime(new Date('2026-03-01T10:00:00Z'))
    const store = await storeWith(task('T', { type: 'update::ruleset', rulesets: ['R1', 'missing', 'R2'], notification: true }))
    host.files.set('data/rulesets.yaml', JSON.stringify([
      { id: 'R1', tag: 'one', type: 'Manual', format: 'source', path: 'data/rulesets/one.json', url: '', count: 0, updateTime: 0, disabled: false },
      { id: 'R2', tag: 'two', type: 'Manual', format: 'source', path: 'data/rulesets/two.json', url: '', count: 0, updateTime: 0, disabled: true },
    ]))
    await settle(useRulesetsStore().setupRulesets())
    await settle(store.runScheduledTask('T'))

    const want = ['Ruleset [one] updated successfully.', 'missing Not Found', 'two Disabled']
    expect(host.callsOf('Notify')).toEqual([['task T', want.join('\n'), expect.any(String)]])
    expect(logs()).toEqual([{ name: 'task T', startTime: expect.any(Number), endTime: expect.any(Number), result: want }])
    expect(logs()[0].startTime).toBeGreaterThanOrEqual(Date.parse('2026-03-01T10:00:00Z'))
    expect(logs()[0].endTime).toBeGreaterThanOrEqual(logs()[0].startTime)
    expect(parse(host.files.get(SCHEDULED_TASKS_FILE)!)[0].lastTime).toBe(logs()[0].startTime)
  })

  it.each([
    ['run::script result', { type: 'run::script', script: 'return "done"' }, ['done']],
    ['run::script failure', { type: 'run::script', script: 'throw new Error("broke")' }, ['broke']],
    ['run::plugin calls onTask', { type: 'run::plugin', plugins: ['P', 'Q'] }, ['task-ok', 'Q Not Found']],
  ] as const)('%s', async (_, over, want) => {
    host.files.set('data/plugins/P.js', 'async function onTask() { return "task-ok" }')
    host.files.set('data/plugins.yaml', JSON.stringify([{ id: 'P', name: 'P', type: 'File', path: 'data/plugins/P.js', triggers: [], disabled: false, status: 0 }]))
    await settle(usePluginsStore().setupPlugins())
    const store = await storeWith(task('T', over as Partial<ScheduledTask>))
    await settle(store.runScheduledTask('T'))
    expect(logs()[0].result).toEqual(want)
    expect(host.callsOf('Notify')).toEqual([])
  })
})
