// The message and alert services (Plugins.message, Plugins.alert): a stack of
// short messages and a one-button dialog, drawn by components that read this state.
import { reactive } from 'vue'
import { APP_TITLE } from '../utils'

export type MessageIcon = 'info' | 'warn' | 'error' | 'success'
export const MESSAGE_DURATION_MS = 3000
export const MESSAGE_CONTAINER_ID = `${APP_TITLE}-toast`

export interface MessageEntry {
  id: string
  icon: MessageIcon
  content: string
  onClose?: () => void
}

export interface MessageHandle {
  id: string
  info(content: string): void
  warn(content: string): void
  error(content: string): void
  success(content: string): void
  update(content: string, icon?: MessageIcon): void
  destroy(): void
}

export const messages = reactive<MessageEntry[]>([])
let nextId = 0

function remove(id: string): void {
  const i = messages.findIndex((m) => m.id === id)
  if (i >= 0) messages.splice(i, 1)
}

/** The close button: removes the message and runs its callback. */
export function closeMessage(id: string): void {
  const entry = messages.find((m) => m.id === id)
  remove(id)
  entry?.onClose?.()
}

function show(icon: MessageIcon, content: string, duration = MESSAGE_DURATION_MS, onClose?: () => void): MessageHandle {
  const id = `msg-${++nextId}`
  messages.push({ id, icon, content: String(content), onClose })
  const timer = setTimeout(() => remove(id), duration)
  const update = (c: string, i: MessageIcon = icon) => {
    const entry = messages.find((m) => m.id === id)
    if (entry) Object.assign(entry, { content: String(c), icon: i })
  }
  return {
    id,
    info: (c) => update(c, 'info'),
    warn: (c) => update(c, 'warn'),
    error: (c) => update(c, 'error'),
    success: (c) => update(c, 'success'),
    update,
    destroy: () => {
      clearTimeout(timer)
      remove(id)
    },
  }
}

type Show = (content: string, duration?: number, onClose?: () => void) => MessageHandle

export const message: Record<MessageIcon, Show> = {
  info: (c, d, cb) => show('info', c, d, cb),
  warn: (c, d, cb) => show('warn', c, d, cb),
  error: (c, d, cb) => show('error', c, d, cb),
  success: (c, d, cb) => show('success', c, d, cb),
}

export interface AlertOptions {
  type?: 'text' | 'markdown' | string
  okText?: string
  /** Also offer a cancel button (the confirmation form of the dialog). */
  cancel?: boolean
}

export interface AlertEntry {
  id: number
  title: string
  message: unknown
  options: AlertOptions
  resolve: (ok?: boolean) => void
}

export const alerts = reactive<AlertEntry[]>([])

export function alert(title: string, msg: unknown, options: AlertOptions = {}): Promise<void> {
  return ask(title, msg, { ...options, cancel: false }).then(() => undefined)
}

/** The same dialog with a cancel button: true when confirmed. */
export function confirm(title: string, msg: unknown, options: AlertOptions = {}): Promise<boolean> {
  return ask(title, msg, { ...options, cancel: true })
}

function ask(title: string, msg: unknown, options: AlertOptions): Promise<boolean> {
  return new Promise((resolve) => {
    const id = ++nextId
    alerts.push({
      id,
      title,
      message: msg,
      options,
      resolve: (ok = true) => {
        const i = alerts.findIndex((a) => a.id === id)
        if (i >= 0) alerts.splice(i, 1)
        resolve(ok)
      },
    })
  })
}
