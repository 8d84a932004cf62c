// The store "scheduledtasks": jobs run by cron expressions through the host's
// scheduler, and their file data/scheduledtasks.yaml.
import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { AddScheduledTask, EventsOff, EventsOn, Notify, RemoveScheduledTask, Writefile } from '../api'
import { AsyncFunction } from '../utils/helpers'
import { debounce, stringifyNoFolding } from '../utils'
import { errorText } from '../utils/errors'
import { listOperations, readListFile } from '../utils/listFile'
import '../utils/logonTask'
import { useLogsStore, type ScheduledTaskLog } from './logs'
import { usePluginsStore } from './plugins'
import { useRulesetsStore } from './rulesets'
import { useSubscribesStore } from './subscribes'

export const SCHEDULED_TASKS_FILE = 'data/scheduledtasks.yaml'
const SAVE_DELAY_MS = 500

export type ScheduledTaskType = 'update::subscription' | 'update::ruleset' | 'update::plugin' | 'run::plugin' | 'run::script'

export interface ScheduledTask {
  id: string
  name: string
  type: ScheduledTaskType
  cron: string
  disabled: boolean
  notification: boolean
  subscriptions: string[]
  rulesets: string[]
  plugins: string[]
  script: string
  lastTime: number
}

function resultText(value: unknown): string {
  if (value === undefined || value === null) return ''
  return typeof value === 'string' ? value : JSON.stringify(value)
}

/** Runs each item in turn; its result text, or the failure's message, per item. */
async function eachItem(ids: string[] | undefined, fn: (id: string) => Promise<unknown>): Promise<string[]> {
  const results: string[] = []
  for (const id of ids ?? []) {
    try {
      results.push(resultText(await fn(id)))
    } catch (e) {
      results.push(errorText(e))
    }
  }
  return results
}

export const useScheduledTasksStore = defineStore('scheduledtasks', () => {
  const scheduledtasks = ref<ScheduledTask[]>([])
  // Host entry id by task id, for every registration made.
  const registered = new Map<string, number>()
  // Registrations change one after another, never interleaved.
  let registering: Promise<void> = Promise.resolve()

  const saveScheduledTasks = debounce(async () => {
    await Writefile(SCHEDULED_TASKS_FILE, stringifyNoFolding(scheduledtasks.value))
  }, SAVE_DELAY_MS)

  const ops = listOperations<ScheduledTask>(() => scheduledtasks.value, () => saveScheduledTasks())

  async function unregisterAll(): Promise<void> {
    const entries = [...registered]
    registered.clear()
    for (const [taskId, hostId] of entries) {
      EventsOff(taskId)
      await RemoveScheduledTask(hostId)
    }
  }

  async function registerAll(tasks: { id: string; cron: string }[]): Promise<void> {
    await unregisterAll()
    for (const task of tasks) {
      try {
        registered.set(task.id, await AddScheduledTask(task.cron, task.id))
        EventsOn(task.id, () => void runScheduledTask(task.id).catch((e) => console.warn(`task ${task.id}:`, e)))
      } catch (e) {
        console.warn(`scheduled task ${task.id} (${task.cron}) not registered:`, e)
      }
    }
  }

  function removeScheduledTasks(): Promise<void> {
    registering = registering.then(unregisterAll)
    return registering
  }

  // Any change of the crons or the disabled flags makes every registration anew.
  watch(
    () => JSON.stringify(scheduledtasks.value.map((t) => [t.id, t.cron, !!t.disabled])),
    () => {
      const enabled = scheduledtasks.value.filter((t) => !t.disabled).map((t) => ({ id: t.id, cron: t.cron }))
      registering = registering.then(() => registerAll(enabled))
    },
    { flush: 'sync' },
  )

  async function setupScheduledTasks(): Promise<void> {
    scheduledtasks.value = await readListFile<ScheduledTask>(SCHEDULED_TASKS_FILE)
    await registering
  }

  function getTaskFn(task: ScheduledTask): () => Promise<string[]> {
    switch (task.type) {
      case 'update::subscription':
        return () => eachItem(task.subscriptions, (id) => useSubscribesStore().updateSubscribe(id))
      case 'update::ruleset':
        return () => eachItem(task.rulesets, (id) => useRulesetsStore().updateRuleset(id))
      case 'update::plugin':
        return () => eachItem(task.plugins, (id) => usePluginsStore().updatePlugin(id))
      case 'run::plugin':
        return () => eachItem(task.plugins, (id) => usePluginsStore().manualTrigger(id, 'onTask'))
      case 'run::script':
        return () => eachItem([task.id], () => new AsyncFunction(task.script ?? '')())
      default:
        return async () => [`Unknown task type: ${String(task.type)}`]
    }
  }

  async function runScheduledTask(id: string): Promise<void> {
    const task = ops.get(id)
    if (!task) throw `${id} Not Found`
    const startTime = Date.now()
    task.lastTime = startTime
    saveScheduledTasks().catch((e) => console.warn(`${SCHEDULED_TASKS_FILE}:`, e))
    const result = await getTaskFn(task)()
    if (task.notification) await Notify(task.name, result.join('\n')).catch((e) => console.warn('notification:', e))
    const record: ScheduledTaskLog = { name: task.name, startTime, endTime: Date.now(), result }
    useLogsStore().recordScheduledTasksLog(record)
  }

  if (typeof window !== 'undefined') window.addEventListener('beforeunload', () => void removeScheduledTasks())

  return {
    scheduledtasks,
    setupScheduledTasks,
    saveScheduledTasks,
    addScheduledTask: ops.add,
    editScheduledTask: ops.edit,
    deleteScheduledTask: ops.remove,
    getScheduledTaskById: ops.get,
    getTaskFn,
    removeScheduledTasks,
    runScheduledTask,
  }
})
