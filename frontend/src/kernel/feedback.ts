// Seams to the page's message, alert and confirmation services and the plugins'
// shutdown hook. The shell installs the real ones at start; until then
// messages go to the console and confirmations are declined.
import { t } from '../lang'

export type MessageType = 'info' | 'success' | 'warn' | 'error'

export interface MessageHandle {
  /** Changes the shown message in place. */
  update(type: MessageType, text: string): void
  destroy(): void
}

export interface FeedbackServices {
  /** Shows `text` (a message key or a ready text) for `durationMs` (default: the service's own). */
  message(type: MessageType, text: string, durationMs?: number): MessageHandle
  confirm(title: string, text: string): Promise<boolean>
  /** A one-button dialog; resolves when the user closes it. */
  alert(title: string, text: string): Promise<unknown>
  /** The plugins' shutdown hook. */
  shutdown(): Promise<unknown>
}

function consoleMessage(type: MessageType, text: string): MessageHandle {
  const log = (ty: MessageType, tx: string) => (ty === 'error' ? console.error : console.info)(t(tx))
  log(type, text)
  return { update: log, destroy() {} }
}

const defaults: FeedbackServices = {
  message: consoleMessage,
  confirm: async () => false,
  alert: async (title, text) => console.warn(`${t(title)}: ${t(text)}`),
  shutdown: async () => undefined,
}

let services: FeedbackServices = { ...defaults }

export function setFeedbackServices(replacement: Partial<FeedbackServices>): void {
  services = { ...services, ...replacement }
}

export function resetFeedbackServices(): void {
  services = { ...defaults }
}

export function showMessage(type: MessageType, text: string, durationMs?: number): MessageHandle {
  return services.message(type, text, durationMs)
}

export function confirmAction(title: string, text: string): Promise<boolean> {
  return services.confirm(title, text)
}

export function showAlert(title: string, text: string): Promise<unknown> {
  return services.alert(title, text)
}

export function runShutdownHook(): Promise<unknown> {
  return services.shutdown()
}
