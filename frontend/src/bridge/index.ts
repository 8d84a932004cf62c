// The only way the interface reaches the host. Import this module before
// anything else: it installs window.__tolvex.receive, where the desktop host
// delivers its events.
import { Bridge } from './bridge'
import { pickTransport, type HostWindow } from './transports'

export type { EventCallback } from './bridge'
export { CONNECTION_CLOSED, UNAVAILABLE } from './protocol'

interface TolvexGlobals {
  __tolvex?: { receive: (batch: unknown) => void }
  tolvexBridge?: Pick<Bridge, 'call' | 'EventsOn' | 'EventsOff' | 'EventsEmit'>
}

const bridge = new Bridge(pickTransport(window as unknown as HostWindow))
const globals = window as unknown as TolvexGlobals
globals.__tolvex = { receive: bridge.receive }

export const call = bridge.call
export const EventsOn = bridge.EventsOn
export const EventsOnce = bridge.EventsOnce
export const EventsOnMultiple = bridge.EventsOnMultiple
export const EventsOff = bridge.EventsOff
export const EventsEmit = bridge.EventsEmit

// End-to-end tests and the bridge benchmark drive the bridge from outside the page.
globals.tolvexBridge = { call, EventsOn, EventsOff, EventsEmit }
