import { afterEach, describe, expect, it, vi } from 'vitest'
import { Bridge } from './bridge'
import { CONNECTION_CLOSED, UNAVAILABLE } from './protocol'
import {
  bridgeSocketUrl,
  pickTransport,
  webSocketTransport,
  webview2Transport,
  type HostWindow,
  type WebView2Channel,
} from './transports'

/** Stands in for the browser's WebSocket; the test plays the server. */
class FakeSocket {
  static last: FakeSocket | null = null
  static failConstruct = false
  sent: string[] = []
  onopen: (() => void) | null = null
  onmessage: ((e: { data: unknown }) => void) | null = null
  onclose: (() => void) | null = null
  constructor(readonly url: string) {
    if (FakeSocket.failConstruct) throw new SyntaxError('bad url')
    FakeSocket.last = this
  }
  send(text: string) {
    this.sent.push(text)
  }
  open() {
    this.onopen?.()
  }
  frame(data: unknown) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) })
  }
  drop() {
    this.onclose?.()
  }
}

const Socket = FakeSocket as unknown as new (url: string) => WebSocket

afterEach(() => {
  FakeSocket.last = null
  FakeSocket.failConstruct = false
})

async function outcome(p: Promise<unknown>) {
  return p.then(
    (v) => ['resolved', v],
    (e) => ['rejected', e],
  )
}

describe('serve mode (WebSocket)', () => {
  it('holds calls until the socket opens, then sends them in order', async () => {
    const bridge = new Bridge(webSocketTransport('ws://127.0.0.1:1/bridge?token=t', Socket))
    const ws = FakeSocket.last!
    const env = bridge.call('GetEnv')
    const dev = bridge.call('IsDevMode')
    bridge.EventsEmit('hello', 1)
    expect(ws.sent).toEqual([])
    ws.open()
    expect(ws.sent.map((t) => JSON.parse(t))).toEqual([
      { t: 'call', id: 1, op: 'GetEnv', args: [] },
      { t: 'call', id: 2, op: 'IsDevMode', args: [] },
      { t: 'ev', name: 'hello', data: [1] },
    ])
    // The server may answer one message per frame or a batch per frame.
    ws.frame([
      { t: 'ret', id: 2, ok: true, v: false },
      { t: 'ev', name: 'launchArgs', data: [['x']] },
    ])
    ws.frame({ t: 'ret', id: 1, ok: true, v: { appName: 'Tolvex' } })
    expect(await dev).toBe(false)
    expect(await env).toEqual({ appName: 'Tolvex' })
    bridge.call('ExitApp')
    await Promise.resolve()
    expect(ws.sent).toHaveLength(4)
  })

  it('sends what one turn of the event loop produced as one frame', async () => {
    const bridge = new Bridge(webSocketTransport('ws://127.0.0.1:1/bridge?token=t', Socket))
    const ws = FakeSocket.last!
    ws.open()
    bridge.call('IsDevMode')
    bridge.call('IsStartup')
    bridge.EventsEmit('hello')
    expect(ws.sent).toEqual([])
    await Promise.resolve()
    expect(ws.sent.map((t) => JSON.parse(t))).toEqual([
      [
        { t: 'call', id: 1, op: 'IsDevMode', args: [] },
        { t: 'call', id: 2, op: 'IsStartup', args: [] },
        { t: 'ev', name: 'hello', data: [] },
      ],
    ])
    bridge.call('GetEnv')
    await Promise.resolve()
    expect(JSON.parse(ws.sent[1])).toEqual({ t: 'call', id: 3, op: 'GetEnv', args: [] })
  })

  it('rejects pending and later calls once the socket closes', async () => {
    const bridge = new Bridge(webSocketTransport('ws://127.0.0.1:1/bridge', Socket))
    const ws = FakeSocket.last!
    const queued = outcome(bridge.call('GetEnv'))
    ws.open()
    const sent = outcome(bridge.call('IsStartup'))
    ws.drop()
    expect(await queued).toEqual(['rejected', CONNECTION_CLOSED])
    expect(await sent).toEqual(['rejected', CONNECTION_CLOSED])
    expect(await outcome(bridge.call('GetEnv'))).toEqual(['rejected', CONNECTION_CLOSED])
  })

  it('rejects calls when the socket cannot even be created', async () => {
    FakeSocket.failConstruct = true
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const bridge = new Bridge(webSocketTransport('ws:///bridge', Socket))
    expect(await outcome(bridge.call('GetEnv'))).toEqual(['rejected', CONNECTION_CLOSED])
  })

  it.each([
    [{ protocol: 'http:', host: '127.0.0.1:8123', search: '?token=a1b2' }, 'ws://127.0.0.1:8123/bridge?token=a1b2'],
    [{ protocol: 'https:', host: 'localhost', search: '?x=1&token=a%2Bb' }, 'wss://localhost/bridge?token=a%2Bb'],
    [{ protocol: 'http:', host: '127.0.0.1:9', search: '' }, 'ws://127.0.0.1:9/bridge?token='],
  ])('derives the socket address from the page address %#', (loc, url) => {
    expect(bridgeSocketUrl(loc)).toBe(url)
  })
})

describe('WebView2', () => {
  function fakeWebView() {
    let listener: ((e: { data: unknown }) => void) | null = null
    const posted: string[] = []
    const channel: WebView2Channel = {
      postMessage: (text) => posted.push(text),
      addEventListener: (_type, l) => (listener = l),
    }
    return { channel, posted, deliver: (data: unknown) => listener?.({ data }) }
  }

  it('posts JSON text and takes replies and events from message events', async () => {
    const wv = fakeWebView()
    const bridge = new Bridge(webview2Transport(wv.channel))
    const seen = vi.fn()
    bridge.EventsOn('launchArgs', seen)
    const a = bridge.call('GetLogPath')
    const b = bridge.call('RestartApp')
    expect(wv.posted.map((t) => JSON.parse(t).op)).toEqual(['GetLogPath', 'RestartApp'])
    wv.deliver('{"t":"ret","id":1,"ok":true,"v":"logs"}')
    wv.deliver(JSON.stringify([{ t: 'ret', id: 2, ok: false, err: 'denied' }, { t: 'ev', name: 'launchArgs', data: [['--x']] }]))
    // A host that posts JSON objects rather than text works as well.
    wv.deliver({ t: 'ev', name: 'launchArgs', data: [[]] })
    expect(await a).toBe('logs')
    expect(await outcome(b)).toEqual(['rejected', 'denied'])
    expect(seen.mock.calls).toEqual([[['--x']], [[]]])
  })
})

describe('choosing the transport', () => {
  const page = { protocol: 'http:', host: '127.0.0.1:7000', search: '?token=t' }

  it('prefers the desktop handler, then WebView2, then serve mode', async () => {
    const webkit = { messageHandlers: { tolvex: { postMessage: vi.fn(() => Promise.resolve('')) } } }
    const chrome = { webview: { postMessage: vi.fn(), addEventListener: vi.fn() } }

    new Bridge(pickTransport({ webkit, chrome, location: page, WebSocket: Socket })).call('A')
    expect(webkit.messageHandlers.tolvex.postMessage).toHaveBeenCalledTimes(1)
    expect(chrome.webview.postMessage).not.toHaveBeenCalled()

    new Bridge(pickTransport({ chrome, location: page, WebSocket: Socket })).call('B')
    expect(chrome.webview.postMessage).toHaveBeenCalledTimes(1)
    expect(FakeSocket.last).toBeNull()

    new Bridge(pickTransport({ location: page, WebSocket: Socket }))
    expect(FakeSocket.last?.url).toBe('ws://127.0.0.1:7000/bridge?token=t')
  })

  it.each([
    ['?token=t', '/', '', '/'],
    ['?lang=en&token=t&x=1', '/main', '#top', '/main?lang=en&x=1#top'],
  ])('serve mode takes the token out of the address once read: %s', (search, pathname, hash, address) => {
    const history = { state: { kept: 1 }, replaceState: vi.fn() }
    new Bridge(pickTransport({ location: { ...page, search, pathname, hash }, history, WebSocket: Socket }))
    expect(FakeSocket.last?.url).toBe('ws://127.0.0.1:7000/bridge?token=t')
    expect(history.replaceState).toHaveBeenCalledWith({ kept: 1 }, '', address)
  })

  it('a reload of the tab, its address without the token, reconnects with the stored token', () => {
    const stored = new Map<string, string>()
    const sessionStorage = { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v) }
    const history = { state: null, replaceState: vi.fn() }
    new Bridge(pickTransport({ location: page, history, sessionStorage, WebSocket: Socket }))
    new Bridge(pickTransport({ location: { ...page, search: '' }, history, sessionStorage, WebSocket: Socket }))
    expect(FakeSocket.last?.url).toBe('ws://127.0.0.1:7000/bridge?token=t')
    // A new token in the address wins over the stored one.
    new Bridge(pickTransport({ location: { ...page, search: '?token=u' }, history, sessionStorage, WebSocket: Socket }))
    expect(FakeSocket.last?.url).toBe('ws://127.0.0.1:7000/bridge?token=u')
  })

  it('uses the address alone when the tab storage refuses', () => {
    const sessionStorage = {
      getItem: () => {
        throw new Error('denied')
      },
      setItem: () => {
        throw new Error('denied')
      },
    }
    new Bridge(pickTransport({ location: page, sessionStorage, WebSocket: Socket }))
    expect(FakeSocket.last?.url).toBe('ws://127.0.0.1:7000/bridge?token=t')
  })

  it('leaves an address without a token alone', () => {
    const history = { state: null, replaceState: vi.fn() }
    new Bridge(pickTransport({ location: { ...page, search: '?x=1' }, history, WebSocket: Socket }))
    expect(history.replaceState).not.toHaveBeenCalled()
  })

  it('has no transport for a page opened from a file', async () => {
    const win: HostWindow = { location: { protocol: 'file:', host: '', search: '' }, WebSocket: Socket }
    const bridge = new Bridge(pickTransport(win))
    expect(FakeSocket.last).toBeNull()
    expect(await outcome(bridge.call('GetEnv'))).toEqual(['rejected', UNAVAILABLE])
  })
})
