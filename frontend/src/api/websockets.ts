// Streams from an API over WebSockets (the core's traffic, memory, connections).
export interface WSEntry {
  name: string
  url: string
  params?: Record<string, string>
  cb: (data: unknown) => void
}

export interface WebSocketsSettings {
  base: string
  bearer: string
  beforeConnect: () => void
}

export class WebSockets {
  base = ''
  bearer = ''
  beforeConnect: () => void = () => {}

  constructor(settings: Partial<WebSocketsSettings> = {}) {
    Object.assign(this, settings)
  }

  /** `connect`() opens a socket for every entry that has none open; `disconnect`() closes all. */
  createWS(entries: WSEntry[]) {
    this.beforeConnect()
    const sockets = new Map<WSEntry, WebSocket>()
    const urls = new Map<WSEntry, string>()
    for (const e of entries) {
      const query = new URLSearchParams({ ...e.params, token: this.bearer }).toString()
      urls.set(e, `${this.base}${e.url}?${query}`)
    }

    const connect = () => {
      for (const e of entries) {
        if (sockets.has(e)) continue
        const ws = new WebSocket(urls.get(e)!)
        sockets.set(e, ws)
        // A socket that fails or closes frees its entry for the next connect().
        const free = () => {
          if (sockets.get(e) === ws) sockets.delete(e)
        }
        ws.onmessage = (m: MessageEvent) => {
          let data: unknown
          try {
            data = JSON.parse(String(m.data))
          } catch {
            console.warn(`${e.name}: a message that is not JSON`)
            return
          }
          e.cb(data)
        }
        ws.onerror = free
        ws.onclose = free
      }
    }

    const disconnect = () => {
      const open = [...sockets.values()]
      sockets.clear()
      for (const ws of open) ws.close()
    }

    return { connect, disconnect }
  }
}
