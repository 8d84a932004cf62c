// Hands the message, alert and confirmation services to the core's life cycle, when this build carries it.
import { alert, confirm, message, type MessageIcon } from './message'

type Feedback = {
  setFeedbackServices?: (s: Record<string, unknown>) => void
}
const mods = import.meta.glob('../kernel/feedback.ts', { eager: true }) as Record<string, Feedback>

export function installFeedback(): void {
  const set = Object.values(mods)[0]?.setFeedbackServices
  if (!set) return
  set({
    message: (type: MessageIcon, text: string, durationMs?: number) => {
      const h = message[type](text, durationMs)
      return { update: (ty: MessageIcon, tx: string) => h.update(tx, ty), destroy: h.destroy }
    },
    confirm: (title: string, text: string) => confirm(title, text),
    alert: (title: string, text: string) => alert(title, text),
  })
}
