// Local HTTP servers: the host forwards each request as an event and waits for
// the answer event named by the request's id.
import type { FlagResult, IOOptions, ServerOptions } from '../types'
import { EventsEmit, EventsOff, EventsOn } from './events'
import { call, callFlag } from './host'

export const ServerOps = {
  StartServer: (address: string, id: string, options: ServerOptions) => call<FlagResult>('StartServer', address, id, options),
  StopServer: (id: string) => call<FlagResult>('StopServer', id),
  ListServer: () => call<FlagResult>('ListServer'),
}

export interface ServerRequest {
  id: string
  method: string
  url: string
  /** The first value of each header. */
  headers: Record<string, string>
  /** Standard Base64 of the request body's bytes, as the host sends it. */
  body: string
}

export interface ServerResponse {
  end(status: number, headers?: Record<string, string>, body?: string, options?: Partial<IOOptions>): void
}

export type ServerHandler = (req: ServerRequest, res: ServerResponse) => unknown

function firstValues(headers: unknown): Record<string, string> {
  const out: Record<string, string> = {}
  if (headers && typeof headers === 'object') {
    for (const [k, v] of Object.entries(headers as Record<string, unknown>)) {
      out[k] = Array.isArray(v) ? String(v[0] ?? '') : String(v)
    }
  }
  return out
}

function answer(requestId: string): ServerResponse {
  let sent = false
  return {
    end(status, headers = {}, body = '', options = {}) {
      if (sent) return // the host takes one answer per request
      sent = true
      EventsEmit(requestId, status, JSON.stringify(headers), body, JSON.stringify({ Mode: 'Text', ...options }))
    },
  }
}

export async function StartServer(address: string, id: string, handler: ServerHandler, options: Partial<ServerOptions> = {}) {
  EventsOn(id, async (requestId: string, method: string, url: string, headers: unknown, body: string) => {
    const res = answer(requestId)
    try {
      await handler({ id: requestId, method, url, headers: firstValues(headers), body }, res)
    } catch (e) {
      res.end(500, { 'Content-Type': 'text/plain; charset=utf-8' }, e instanceof Error ? e.message : String(e))
    }
  })
  try {
    await callFlag('StartServer', address, id, { cert: '', key: '', ...options })
  } catch (e) {
    EventsOff(id)
    throw e
  }
  return { close: () => StopServer(id) }
}

export async function StopServer(id: string): Promise<string> {
  const data = await callFlag('StopServer', id)
  EventsOff(id)
  return data
}

export async function ListServer(): Promise<string[]> {
  return (await callFlag('ListServer')).split('|').filter((s) => s !== '')
}
