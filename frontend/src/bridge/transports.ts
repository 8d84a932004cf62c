import { CONNECTION_CLOSED, UNAVAILABLE, type TransportFactory } from './protocol'

/** WebKitGTK script message handler: a call's promise resolves to the reply's JSON text. */
export interface WebKitHandler {
  postMessage(text: string): unknown
}

/** The parts of WebView2's `window.chrome.webview` the bridge uses. */
export interface WebView2Channel {
  postMessage(text: string): void
  addEventListener(type: 'message', listener: (e: { data: unknown }) => void): void
}

interface LocationLike {
  protocol: string
  host: string
  search: string
  pathname?: string
  hash?: string
}

interface HistoryLike {
  state: unknown
  replaceState(data: unknown, unused: string, url: string): void
}

type WebSocketClass = new (url: string) => WebSocket

interface SessionStorageLike {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
}

/**
 * Desktop (WebKitGTK). Replies come back as the handler's promise; host events
 * arrive through `window.__tolvex.receive`, which the bridge module installs.
 */
export function webkitTransport(handler: WebKitHandler): TransportFactory {
  return () => ({ send: (text) => handler.postMessage(text) })
}

/** Windows (WebView2). Replies and events arrive as `message` events carrying JSON text. */
export function webview2Transport(channel: WebView2Channel): TransportFactory {
  return (sink) => {
    channel.addEventListener('message', (e) => sink.receive(e.data))
    return { send: (text) => channel.postMessage(text) }
  }
}

/**
 * Serve mode (browser tests, development): one WebSocket, one message or an
 * array of messages per text frame, both ways. Sends wait in a queue until the socket opens.
 */
export function webSocketTransport(url: string, Socket: WebSocketClass): TransportFactory {
  return (sink) => {
    let queue: string[] | null = []
    let ws: WebSocket
    try {
      ws = new Socket(url)
    } catch (e) {
      console.error('bridge: cannot open', url, e)
      sink.close(CONNECTION_CLOSED)
      return { send() {} }
    }
    ws.onopen = () => {
      const waiting = queue
      queue = null
      if (waiting) for (const text of waiting) ws.send(text)
    }
    ws.onmessage = (e: MessageEvent) => sink.receive(e.data)
    ws.onclose = () => {
      queue = null
      sink.close(CONNECTION_CLOSED)
    }
    // Everything sent in one turn of the event loop leaves as one frame: under load this
    // saves a frame (and a hop through the browser's network process) per call.
    let batch: string[] = []
    const flush = () => {
      const texts = batch
      batch = []
      ws.send(texts.length === 1 ? texts[0] : `[${texts.join(',')}]`)
    }
    return {
      send(text) {
        if (queue) queue.push(text)
        else if (batch.push(text) === 1) queueMicrotask(flush)
      },
    }
  }
}

/** No host to talk to (for example the page opened from a file): every call fails. */
export const unavailableTransport: TransportFactory = (sink) => {
  sink.close(UNAVAILABLE)
  return { send() {} }
}

// The token leaves the address once read, so a reload of the same tab finds it here: the tab's
// own storage, gone with the tab.
const TOKEN_KEY = 'tolvex.serveToken'

/** The serve-mode token: from the address, else the one this tab was opened with. */
export function serveToken(loc: LocationLike, storage?: SessionStorageLike): string {
  const fromAddress = new URLSearchParams(loc.search).get('token')
  try {
    if (fromAddress) storage?.setItem(TOKEN_KEY, fromAddress)
    return fromAddress ?? storage?.getItem(TOKEN_KEY) ?? ''
  } catch {
    // Storage refused (private mode, quota): only the address counts.
    return fromAddress ?? ''
  }
}

/** ws://host:port/bridge?token=... for a page served at http://host:port/?token=... */
export function bridgeSocketUrl(loc: LocationLike, token = serveToken(loc)): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:'
  return `${scheme}//${loc.host}/bridge?token=${encodeURIComponent(token)}`
}

/** The page's address without the token, for the address bar. */
export function addressWithoutToken(loc: LocationLike): string {
  const params = new URLSearchParams(loc.search)
  params.delete('token')
  const query = params.toString()
  return `${loc.pathname ?? '/'}${query ? `?${query}` : ''}${loc.hash ?? ''}`
}

export interface HostWindow {
  webkit?: { messageHandlers?: { tolvex?: WebKitHandler } }
  chrome?: { webview?: WebView2Channel }
  location: LocationLike
  history?: HistoryLike
  sessionStorage?: SessionStorageLike
  WebSocket?: WebSocketClass
}

/** Desktop first, then WebView2, then serve mode over http(s). */
export function pickTransport(win: HostWindow): TransportFactory {
  const handler = win.webkit?.messageHandlers?.tolvex
  if (handler) return webkitTransport(handler)
  const channel = win.chrome?.webview
  if (channel) return webview2Transport(channel)
  const { protocol } = win.location
  if ((protocol === 'http:' || protocol === 'https:') && win.WebSocket) {
    const url = bridgeSocketUrl(win.location, serveToken(win.location, win.sessionStorage))
    // Error reports and analytics read the page's address later: the token must not be in it.
    if (new URLSearchParams(win.location.search).has('token'))
      win.history?.replaceState(win.history.state, '', addressWithoutToken(win.location))
    return webSocketTransport(url, win.WebSocket)
  }
  return unavailableTransport
}
