// The tray icon, its menu and the main window.
import type { MenuItem, TrayContent } from '../types'
import { call } from './host'

export const TrayOps = {
  UpdateTray: (content: Required<TrayContent>) => call<void>('UpdateTray', content),
  UpdateTrayMenus: (menus: MenuItem[]) => call<void>('UpdateTrayMenus', menus),
  ShowMainWindow: () => call<void>('ShowMainWindow'),
}

/** An absent field is sent as "", which leaves that part unchanged. */
export async function UpdateTray(content: TrayContent): Promise<void> {
  await call('UpdateTray', { icon: content.icon ?? '', title: content.title ?? '', tooltip: content.tooltip ?? '' })
}

export const UpdateTrayMenus = TrayOps.UpdateTrayMenus
export const ShowMainWindow = TrayOps.ShowMainWindow
