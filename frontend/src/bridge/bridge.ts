import type { BridgeSink, HostMessage, Transport, TransportFactory } from './protocol'
import { errorText } from '../utils/errors'

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type EventCallback = (...values: any[]) => void

interface Listener {
  cb: EventCallback
  // Deliveries left; negative means no limit, 0 means removed.
  left: number
}

interface Pending {
  resolve: (value: unknown) => void
  reject: (reason: unknown) => void
}

function isThenable(v: unknown): v is PromiseLike<unknown> {
  return v !== null && typeof v === 'object' && typeof (v as PromiseLike<unknown>).then === 'function'
}

/**
 * Calls and events over one transport. The methods are bound so they can be
 * handed out as plain functions.
 */
export class Bridge implements BridgeSink {
  private nextId = 1
  private readonly pending = new Map<number, Pending>()
  // Listener lists are replaced, never changed in place, so a dispatch can walk
  // its list while callbacks subscribe and unsubscribe.
  private readonly listeners = new Map<string, Listener[]>()
  private closedReason: string | null = null
  private readonly transport: Transport

  constructor(connect: TransportFactory) {
    this.transport = connect(this)
  }

  /** Calls a host operation; resolves with its value, rejects with the host's error text. */
  call = <T = unknown>(op: string, ...args: unknown[]): Promise<T> => {
    if (this.closedReason !== null) return Promise.reject(this.closedReason)
    const id = this.nextId++
    let text: string
    try {
      text = JSON.stringify({ t: 'call', id, op, args })
    } catch (e) {
      return Promise.reject(errorText(e))
    }
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject })
      let reply: unknown
      try {
        reply = this.transport.send(text)
      } catch (e) {
        this.settleFailed(id, errorText(e))
        return
      }
      if (isThenable(reply)) reply.then(this.onDirectReply, (e) => this.settleFailed(id, errorText(e)))
    })
  }

  receive = (input: unknown): void => {
    if (typeof input === 'string') {
      try {
        input = JSON.parse(input)
      } catch {
        console.error('bridge: unreadable message from the host')
        return
      }
    }
    if (Array.isArray(input)) {
      for (const m of input) this.handle(m)
    } else {
      this.handle(input)
    }
  }

  close = (reason: string): void => {
    if (this.closedReason !== null) return
    this.closedReason = reason
    const pending = [...this.pending.values()]
    this.pending.clear()
    for (const p of pending) p.reject(reason)
  }

  /** Number of calls still waiting for their reply. */
  get inFlight(): number {
    return this.pending.size
  }

  EventsOn = (name: string, cb: EventCallback): (() => void) => this.subscribe(name, cb, -1)

  EventsOnce = (name: string, cb: EventCallback): (() => void) => this.subscribe(name, cb, 1)

  /** A count below 1 means no limit. */
  EventsOnMultiple = (name: string, cb: EventCallback, count: number): (() => void) =>
    this.subscribe(name, cb, count >= 1 ? Math.floor(count) : -1)

  EventsOff = (name: string, ...more: string[]): void => {
    this.dropAll(name)
    for (const n of more) this.dropAll(n)
  }

  /** Sends an event to the host. */
  EventsEmit = (name: string, ...values: unknown[]): void => {
    if (this.closedReason !== null) return
    try {
      const r = this.transport.send(JSON.stringify({ t: 'ev', name, data: values }))
      if (isThenable(r)) r.then(undefined, (e) => console.error(`bridge: event "${name}" not delivered:`, e))
    } catch (e) {
      console.error(`bridge: event "${name}" not delivered:`, e)
    }
  }

  private onDirectReply = (reply: unknown): void => {
    // A host that answers through receive() instead resolves with nothing.
    if (reply !== undefined && reply !== null && reply !== '') this.receive(reply)
  }

  private settleFailed(id: number, text: string): void {
    const p = this.pending.get(id)
    if (!p) return
    this.pending.delete(id)
    p.reject(text)
  }

  private handle(m: unknown): void {
    if (typeof m === 'string') {
      this.receive(m)
      return
    }
    // A run of events (a child's output lines read together) comes as a list inside the batch.
    if (Array.isArray(m)) {
      for (const inner of m) this.handle(inner)
      return
    }
    if (m === null || typeof m !== 'object') return
    const msg = m as HostMessage
    if (msg.t === 'ret') {
      const p = this.pending.get(msg.id)
      if (!p) return // late reply after a close, or not ours
      this.pending.delete(msg.id)
      if (msg.ok) p.resolve(msg.v)
      else p.reject(typeof msg.err === 'string' ? msg.err : errorText(msg.err ?? 'host error'))
    } else if (msg.t === 'ev' && typeof msg.name === 'string') {
      this.dispatch(msg.name, msg.data)
    }
  }

  private dispatch(name: string, data: unknown): void {
    const list = this.listeners.get(name)
    if (!list) return // no listener: dropped
    const values = Array.isArray(data) ? data : []
    for (const l of list) {
      if (l.left === 0) continue
      if (l.left > 0 && --l.left === 0) this.unsubscribe(name, l)
      try {
        l.cb(...values)
      } catch (e) {
        console.error(`bridge: listener of "${name}" failed:`, e)
      }
    }
  }

  private subscribe(name: string, cb: EventCallback, left: number): () => void {
    const l: Listener = { cb, left }
    const list = this.listeners.get(name)
    this.listeners.set(name, list ? [...list, l] : [l])
    return () => this.unsubscribe(name, l)
  }

  private unsubscribe(name: string, l: Listener): void {
    l.left = 0
    const list = this.listeners.get(name)
    if (!list || !list.includes(l)) return
    if (list.length === 1) this.listeners.delete(name)
    else this.listeners.set(name, list.filter((x) => x !== l))
  }

  private dropAll(name: string): void {
    const list = this.listeners.get(name)
    if (!list) return
    for (const l of list) l.left = 0
    this.listeners.delete(name)
  }
}
