// The window framework's runtime functions. Each one is a host operation of the
// same name, except where the page can answer for itself; a function the host
// lacks rejects with the host's "unknown operation: <name>".
import { call } from './host'

const op =
  <R = void>(name: string) =>
  (...args: unknown[]) =>
    call<R>(name, ...args)

export const LogPrint = op('LogPrint') as (message: string) => Promise<void>
export const LogTrace = op('LogTrace') as (message: string) => Promise<void>
export const LogDebug = op('LogDebug') as (message: string) => Promise<void>
export const LogInfo = op('LogInfo') as (message: string) => Promise<void>
export const LogWarning = op('LogWarning') as (message: string) => Promise<void>
export const LogError = op('LogError') as (message: string) => Promise<void>
export const LogFatal = op('LogFatal') as (message: string) => Promise<void>

export const WindowShow = op('WindowShow') as () => Promise<void>
export const WindowHide = op('WindowHide') as () => Promise<void>
export const WindowSetTitle = op('WindowSetTitle') as (title: string) => Promise<void>
export const WindowCenter = op('WindowCenter') as () => Promise<void>
export const WindowFullscreen = op('WindowFullscreen') as () => Promise<void>
export const WindowUnfullscreen = op('WindowUnfullscreen') as () => Promise<void>
export const WindowIsFullscreen = op<boolean>('WindowIsFullscreen') as () => Promise<boolean>
export const WindowSetSize = op('WindowSetSize') as (width: number, height: number) => Promise<void>
export const WindowGetSize = op('WindowGetSize') as () => Promise<{ w: number; h: number }>
export const WindowSetMinSize = op('WindowSetMinSize') as (width: number, height: number) => Promise<void>
export const WindowSetMaxSize = op('WindowSetMaxSize') as (width: number, height: number) => Promise<void>
export const WindowSetPosition = op('WindowSetPosition') as (x: number, y: number) => Promise<void>
export const WindowGetPosition = op('WindowGetPosition') as () => Promise<{ x: number; y: number }>
export const WindowSetAlwaysOnTop = op('WindowSetAlwaysOnTop') as (on: boolean) => Promise<void>
export const WindowMaximise = op('WindowMaximise') as () => Promise<void>
export const WindowUnmaximise = op('WindowUnmaximise') as () => Promise<void>
export const WindowToggleMaximise = op('WindowToggleMaximise') as () => Promise<void>
export const WindowIsMaximised = op<boolean>('WindowIsMaximised') as () => Promise<boolean>
export const WindowMinimise = op('WindowMinimise') as () => Promise<void>
export const WindowUnminimise = op('WindowUnminimise') as () => Promise<void>
export const WindowIsMinimised = op<boolean>('WindowIsMinimised') as () => Promise<boolean>
export const WindowIsNormal = op<boolean>('WindowIsNormal') as () => Promise<boolean>
export const WindowSetBackgroundColour = op('WindowSetBackgroundColour') as (r: number, g: number, b: number, a: number) => Promise<void>
export const WindowSetSystemDefaultTheme = op('WindowSetSystemDefaultTheme') as () => Promise<void>
export const WindowSetLightTheme = op('WindowSetLightTheme') as () => Promise<void>
export const WindowSetDarkTheme = op('WindowSetDarkTheme') as () => Promise<void>

/** Reloads the page; the host and a running core are not touched. */
export async function WindowReload(): Promise<void> {
  window.location.reload()
}
export const WindowReloadApp = WindowReload

export const Show = op('WindowShow') as () => Promise<void>
export const Hide = op('WindowHide') as () => Promise<void>
export const Quit = op('Quit') as () => Promise<void>

/** Opens the address in the system's browser. */
export const BrowserOpenURL = op('BrowserOpenURL') as (url: string) => Promise<void>

/** The clipboard's text (the host's `GetClipboardText`: empty when it cannot be read). */
export const ClipboardGetText = op<string>('GetClipboardText') as () => Promise<string>

/** Puts text on the clipboard; the page's own clipboard serves when the host has no such operation. */
export async function ClipboardSetText(text: string): Promise<boolean> {
  try {
    await call('ClipboardSetText', text)
    return true
  } catch (e) {
    if (!navigator.clipboard?.writeText) throw e
    await navigator.clipboard.writeText(text)
    return true
  }
}

export interface EnvironmentInfo {
  buildType: 'dev' | 'production'
  platform: string
  arch: string
}

export async function Environment(): Promise<EnvironmentInfo> {
  const [env, dev] = await Promise.all([call<{ os: string; arch: string }>('GetEnv'), call<boolean>('IsDevMode')])
  return { buildType: dev ? 'dev' : 'production', platform: env.os, arch: env.arch }
}

export interface Screen {
  isCurrent: boolean
  isPrimary: boolean
  width: number
  height: number
}

/** The page sees one screen: the one its window is on. */
export async function ScreenGetAll(): Promise<Screen[]> {
  return [{ isCurrent: true, isPrimary: true, width: window.screen.width, height: window.screen.height }]
}

export const FILE_DROP_UNSUPPORTED = 'file drops are not supported by this host'

/** A web view gives the page no file paths, so drops of files cannot be handed on. */
export function OnFileDrop(_callback: (x: number, y: number, paths: string[]) => void, _useDropTarget = false): never {
  throw FILE_DROP_UNSUPPORTED
}

/** No drop handler can be registered, so there is none to remove. */
export function OnFileDropOff(): void {}

export function CanResolveFilePaths(): boolean {
  return false
}

export function ResolveFilePaths(_files: File[]): never {
  throw FILE_DROP_UNSUPPORTED
}
