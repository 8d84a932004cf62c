// The toast strip: one shared state for the whole interface, drawn by the main
// screen and again inside popups so that it shows above their masks.
import { reactive } from 'vue'

export type ToastType = 'success' | 'error'
export const TOAST_DURATION_MS = 2300

export const toastState = reactive({ isVisible: false, message: '', type: 'success' as ToastType })

let hideTimer: ReturnType<typeof setTimeout> | undefined

export function showToast(message: string, type: ToastType = 'success', duration = TOAST_DURATION_MS): void {
  if (hideTimer !== undefined) clearTimeout(hideTimer)
  toastState.message = message
  toastState.type = type
  toastState.isVisible = true
  hideTimer = setTimeout(() => {
    hideTimer = undefined
    toastState.isVisible = false
  }, duration)
}

export const toast = {
  showToast,
  success: (message: string, duration?: number) => showToast(message, 'success', duration),
  error: (message: string, duration?: number) => showToast(message, 'error', duration),
}

/** The toast's text as lines: only the line-break tag "<br/>" is markup, everything else stays text. */
export function toastLines(message: string): string[] {
  return message.split(/<br\s*\/?>/i)
}
