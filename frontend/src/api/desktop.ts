// Notifications, network interfaces and the clipboard.
import type { FlagResult } from '../types'
import { call, callFlag } from './host'

export const DesktopOps = {
  Notify: (title: string, body: string, icon: string) => call<FlagResult>('Notify', title, body, icon),
  GetInterfaces: () => call<FlagResult>('GetInterfaces'),
  /** The clipboard's text; empty when it cannot be read. */
  GetClipboardText: () => call<string>('GetClipboardText'),
}

export const GetClipboardText = DesktopOps.GetClipboardText

const ICONS: Record<string, string> = {
  success: 'data/.cache/imgs/notify_success.png',
  error: 'data/.cache/imgs/notify_error.png',
}

export async function Notify(title: string, body: string, type = ''): Promise<void> {
  await callFlag('Notify', title, body, ICONS[type] ?? 'data/.cache/imgs/tray_normal_dark.png')
}

export async function GetInterfaces(): Promise<string[]> {
  return (await callFlag('GetInterfaces')).split('|')
}
