// The tray's content: icon, title, tooltip and menu, rebuilt from the settings
// and the core's state and sent to the host; the exit sequence; two controller
// actions for scripts.
import { watch } from 'vue'
import { Copyfile, EventsOff, EventsOn, ExitApp, FileExists, Makedir, RestartApp, ShowMainWindow, UpdateTray, UpdateTrayMenus } from '../api'
import { t } from '../lang'
import { setTrayRefresh, useAppSettingsStore } from '../stores/appSettings'
import { useEnvStore } from '../stores/env'
import { useKernelApiStore } from '../stores/kernelApi'
import type { MenuItem } from '../types'
import { APP_TITLE, APP_VERSION } from '../utils/constants'
import { debounce, sampleID } from '../utils/helpers'
import { deleteConnection, getConnections, useProxy } from './controller'
import { confirmAction, runShutdownHook, showMessage } from './feedback'

export const TRAY_DEBOUNCE_MS = 500
export const EXIT_WAIT_MS = 5000

interface MenuSpec {
  type: 'item' | 'separator'
  text?: string
  tooltip?: string
  hidden?: boolean
  checked?: boolean
  children?: MenuSpec[]
  handler?: () => unknown
}

let registered: string[] = []

/** The menu as the tray shows it; handlers are not sent. */
export function buildMenu(): MenuSpec[] {
  const settings = useAppSettingsStore()
  const windows = useEnvStore().env.os === 'windows'
  const setLang = (lang: string) => () => settings.setLanguage(lang)
  return [
    { type: 'item', text: 'tray.showMainWindow', hidden: windows, handler: () => ShowMainWindow() },
    { type: 'separator', hidden: windows },
    {
      type: 'item',
      text: 'settings.general',
      children: [
        {
          type: 'item',
          text: 'settings.lang.name',
          children: [
            { type: 'item', text: 'settings.lang.ru', checked: settings.app.lang === 'ru', handler: setLang('ru') },
            { type: 'item', text: 'settings.lang.en', checked: settings.app.lang === 'en', handler: setLang('en') },
          ],
        },
      ],
    },
    { type: 'separator' },
    { type: 'item', text: 'tray.restart', tooltip: 'tray.restartTip', handler: () => RestartApp() },
    { type: 'item', text: 'tray.exit', tooltip: 'tray.exitTip', handler: () => exitApp() },
  ]
}

function convert(spec: MenuSpec): MenuItem {
  const item: MenuItem = {
    type: spec.type,
    text: spec.text ? t(spec.text) : '',
    tooltip: spec.tooltip ? t(spec.tooltip) : '',
    event: '',
    children: [],
    hidden: spec.hidden ?? false,
    checked: spec.checked ?? false,
  }
  if (spec.handler) {
    const name = sampleID()
    const handler = spec.handler
    EventsOn(name, () => {
      Promise.resolve()
        .then(handler)
        .catch((e) => showMessage('error', String(e)))
    })
    registered.push(name)
    item.event = name
  }
  if (spec.children?.length) item.children = spec.children.map(convert)
  return item
}

/** The icon path for the current theme and core state. */
export function trayIconPath(): string {
  const settings = useAppSettingsStore()
  const mode = settings.themeMode
  let state = 'normal'
  if (settings.app.kernel?.running) {
    if (useKernelApiStore().config.tun?.enable) state = 'tun'
    else if (useEnvStore().systemProxy) state = 'proxy'
  }
  return `data/.cache/icons/tray_${state}_${mode}.ico`
}

// The icons ship with the page's images, which the host copies below
// data/.cache/imgs; the tray's paths point one folder over.
const placed = new Set<string>()
async function placeIcon(path: string): Promise<void> {
  if (placed.has(path)) return
  try {
    if ((await FileExists(path)) !== true) {
      await Makedir('data/.cache/icons')
      await Copyfile(path.replace('/icons/', '/imgs/'), path)
    }
    placed.add(path)
  } catch (e) {
    console.warn(`tray icon ${path} not in place:`, e)
  }
}

async function sendTray(): Promise<void> {
  const [first, ...rest] = registered
  if (first) EventsOff(first, ...rest)
  registered = []
  const menus = buildMenu().map(convert)
  const icon = trayIconPath()
  await placeIcon(icon)
  await UpdateTray({ icon, title: APP_TITLE, tooltip: `${APP_TITLE} ${APP_VERSION}` })
  await UpdateTrayMenus(menus)
}

// Builds run one after the other: each starts from the state of its own moment once the one
// before has been sent, so an earlier build can never land after a later one.
let trayChain: Promise<unknown> = Promise.resolve()
function sendTrayInTurn(): Promise<void> {
  const run = trayChain.then(sendTray)
  trayChain = run.catch(() => {})
  return run
}

/** Rebuilds and sends the tray; calls within 500 ms of each other give one update. */
export const updateTrayMenus = debounce(sendTrayInTurn, TRAY_DEBOUNCE_MS)

/** Hooks the tray to the settings and the core's state; the first update follows. */
export function setupTrayFeed(): void {
  setTrayRefresh(updateTrayMenus)
  const kernel = useKernelApiStore()
  const env = useEnvStore()
  watch(
    () => [kernel.config.mode, kernel.config.tun?.enable, kernel.proxies, env.systemProxy],
    () => void updateTrayMenus().catch((e) => console.warn('tray update failed:', e)),
  )
  void updateTrayMenus().catch((e) => console.warn('tray update failed:', e))
}

/** Ends the program: stops the core, runs the plugins' shutdown hook, then ExitApp. */
export async function exitApp(): Promise<void> {
  const settings = useAppSettingsStore().app
  if (settings.kernel?.running && settings.closeKernelOnExit) {
    await useKernelApiStore().stopKernel()
    if (settings.autoSetSystemProxy) void useEnvStore().clearSystemProxy().catch(() => {})
  }
  const waiting = showMessage('info', 'titlebar.waiting', 10 * 60 * 1000)
  let timedOut = false
  const timer = setTimeout(async () => {
    timedOut = true
    if (await confirmAction('Tips', 'titlebar.timeout')) void ExitApp()
    else waiting.destroy()
  }, EXIT_WAIT_MS)
  try {
    await runShutdownHook()
  } catch (e) {
    clearTimeout(timer)
    waiting.update('error', String(e))
    return
  }
  if (!timedOut) {
    clearTimeout(timer)
    await ExitApp()
  }
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export async function handleUseProxy(group: any, member: any): Promise<void> {
  if (group?.type !== 'Selector' || group.now === member?.name) return
  const deletions: Promise<unknown>[] = []
  if (useAppSettingsStore().app.kernel?.autoClose) {
    const { connections } = await getConnections()
    for (const c of connections ?? []) if (c.chains?.includes(group.name)) deletions.push(deleteConnection(c.id))
  }
  await useProxy(group.name, member.name)
  await Promise.all(deletions)
  await useKernelApiStore().refreshProviderProxies()
}

export async function handleChangeMode(mode: string): Promise<void> {
  const kernel = useKernelApiStore()
  if (mode === kernel.config.mode) return
  const update = kernel.updateConfig('mode', mode)
  const { connections } = await getConnections()
  await Promise.all([update, ...(connections ?? []).map((c) => deleteConnection(c.id))])
}
