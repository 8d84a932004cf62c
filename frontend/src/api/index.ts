// The call layer: every host operation as a plain call (the `App` object, the
// host's answer as it is) and the throwing wrappers that the interface uses.
import { ShellOps } from './app'
import { DesktopOps } from './desktop'
import { ExecOps } from './exec'
import { FileOps } from './files'
import { HttpOps } from './http'
import { MMDBOps } from './mmdb'
import { SchedulerOps } from './scheduler'
import { ServerOps } from './server'
import { ServiceOps } from './service'
import { TrayOps } from './tray'

/** Plain calls, one per host operation: `App.Readfile(...)` gives the `FlagResult`. */
export const App = {
  ...ShellOps,
  ...FileOps,
  ...ExecOps,
  ...HttpOps,
  ...MMDBOps,
  ...SchedulerOps,
  ...ServerOps,
  ...DesktopOps,
  ...TrayOps,
  ...ServiceOps,
}

export * from './app'
export * from './desktop'
export * from './events'
export * from './exec'
export * from './files'
export * from './http'
export * from './mmdb'
export * from './runtime'
export * from './scheduler'
export * from './server'
export * from './service'
export * from './tray'
export { flagData } from './host'
export { Request, type RequestSettings, type ResponseType } from './request'
export { WebSockets, type WSEntry, type WebSocketsSettings } from './websockets'
