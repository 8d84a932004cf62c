// The messages that cross the bridge, as JSON objects.
//   call  UI -> host   {"t":"call","id":N,"op":"GetEnv","args":[...]}
//   ret   host -> UI   {"t":"ret","id":N,"ok":true,"v":...} or {"t":"ret","id":N,"ok":false,"err":"text"}
//   ev    both ways    {"t":"ev","name":"launchArgs","data":[...]}
// A frame may hold a list of messages, handled in order; from the host such lists may nest.

export interface CallMessage {
  t: 'call'
  id: number
  op: string
  args: unknown[]
}

export interface ReturnMessage {
  t: 'ret'
  id: number
  ok: boolean
  v?: unknown
  err?: unknown
}

export interface EventMessage {
  t: 'ev'
  name: string
  data?: unknown[]
}

export type HostMessage = ReturnMessage | EventMessage

/** The side of the bridge a transport feeds. */
export interface BridgeSink {
  /** One host message or a list of them (lists may nest), as objects or as their JSON text. */
  receive(input: unknown): void
  /** The link is gone for good: pending and later calls reject with `reason`. */
  close(reason: string): void
}

/** The side of the bridge a transport offers. */
export interface Transport {
  /**
   * Sends the JSON text of one message. A transport whose host answers a call
   * directly returns a promise of the reply (its JSON text or the object);
   * the others deliver replies through the sink.
   */
  send(text: string): unknown
}

export type TransportFactory = (sink: BridgeSink) => Transport

export const CONNECTION_CLOSED = 'bridge connection closed'
export const UNAVAILABLE = 'bridge unavailable'
