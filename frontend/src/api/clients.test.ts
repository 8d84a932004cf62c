// @vitest-environment node
// The page's own clients against real loopback servers. Node's environment, with
// the WebSocket of undici (the one jsdom carries): jsdom's Event class and
// undici's event target do not mix.
import { createHash } from 'node:crypto'
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { Socket } from 'node:net'
import { WebSocket as NodeWebSocket } from 'undici'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { Request } from './request'
import { WebSockets } from './websockets'

const servers: Server[] = []
beforeEach(() => {
  vi.stubGlobal('WebSocket', NodeWebSocket)
})
afterEach(async () => {
  vi.unstubAllGlobals()
  for (const s of servers.splice(0)) {
    s.closeAllConnections()
    await new Promise((r) => s.close(r))
  }
})

async function listen(handler: (req: IncomingMessage, res: ServerResponse) => void): Promise<{ server: Server; base: string }> {
  const server = createServer(handler)
  servers.push(server)
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  const { port } = server.address() as { port: number }
  return { server, base: `http://127.0.0.1:${port}` }
}

async function settle(p: Promise<unknown>) {
  return p.then(
    (v) => ({ ok: true, v }),
    (e) => ({ ok: false, v: e }),
  )
}

describe('Request', () => {
  it('sends base + path, the bearer, a GET query and JSON bodies', async () => {
    const seen: { method?: string; url?: string; auth?: string; body: string }[] = []
    const { base } = await listen((req, res) => {
      let body = ''
      req.on('data', (c) => (body += c))
      req.on('end', () => {
        seen.push({ method: req.method, url: req.url, auth: req.headers.authorization, body })
        res.setHeader('Content-Type', 'application/json')
        res.end('{"ok":true}')
      })
    })
    const before = vi.fn()
    const api = new Request({ base, bearer: 's3cret', beforeRequest: before })
    expect(await api.get('/proxies', { a: 1, b: 'x y' })).toEqual({ ok: true })
    await api.get('/version')
    await api.put('/configs', { mode: 'rule' })
    await api.patch('/configs')
    await api.delete('/connections')
    expect(before).toHaveBeenCalledTimes(5)
    expect(seen).toEqual([
      { method: 'GET', url: '/proxies?a=1&b=x+y', auth: 'Bearer s3cret', body: '' },
      { method: 'GET', url: '/version', auth: 'Bearer s3cret', body: '' },
      { method: 'PUT', url: '/configs', auth: 'Bearer s3cret', body: '{"mode":"rule"}' },
      { method: 'PATCH', url: '/configs', auth: 'Bearer s3cret', body: '{}' },
      { method: 'DELETE', url: '/connections', auth: 'Bearer s3cret', body: '' },
    ])
  })

  it.each([
    ['204 gives nothing', 204, '', 'JSON', { ok: true, v: undefined }],
    ['401 throws the JSON message', 401, '{"message":"Unauthorized"}', 'JSON', { ok: false, v: 'Unauthorized' }],
    ['503 throws the JSON message', 503, '{"message":"core busy"}', 'TEXT', { ok: false, v: 'core busy' }],
    ['504 without JSON throws the status', 504, 'gateway', 'JSON', { ok: false, v: '504 Gateway Timeout' }],
    ['TEXT keeps the body', 200, 'plain: text', 'TEXT', { ok: true, v: 'plain: text' }],
    ['YAML parses the body', 200, 'a: 1\nb: [x]\n', 'YAML', { ok: true, v: { a: 1, b: ['x'] } }],
    ['404 is returned like any answer', 404, '{"message":"not found"}', 'JSON', { ok: true, v: { message: 'not found' } }],
  ] as const)('%s', async (_name, status, body, responseType, expected) => {
    const { base } = await listen((_req, res) => {
      res.statusCode = status
      res.end(body)
    })
    expect(await settle(new Request({ base, responseType }).get('/x'))).toEqual(expected)
  })

  it('gives up after the timeout with a clear text', async () => {
    const { base } = await listen(() => {
      // never answers
    })
    const r = await settle(new Request({ base, timeout: 50 }).get('/slow'))
    expect(r).toEqual({ ok: false, v: `GET ${base}/slow: no answer within 50 ms` })
  })
})

/** A WebSocket server small enough to read: it greets every socket with one JSON frame. */
async function wsServer() {
  const sockets: { url: string; socket: Socket }[] = []
  const { server, base } = await listen((_req, res) => res.end())
  server.on('upgrade', (req: IncomingMessage, socket: Socket) => {
    const accept = createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64')
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    )
    const payload = Buffer.from(JSON.stringify({ url: req.url }))
    socket.write(Buffer.concat([Buffer.from([0x81, payload.length]), payload]))
    socket.on('error', () => {})
    sockets.push({ url: req.url ?? '', socket })
  })
  return { base: base.replace('http:', 'ws:'), sockets }
}

describe('WebSockets', () => {
  it('adds the token, parses messages and reopens only the sockets that closed', async () => {
    const srv = await wsServer()
    const traffic = vi.fn()
    const memory = vi.fn()
    const before = vi.fn()
    const { connect, disconnect } = new WebSockets({ base: srv.base, bearer: 'tok', beforeConnect: before }).createWS([
      { name: 'traffic', url: '/traffic', cb: traffic },
      { name: 'memory', url: '/memory', params: { interval: '1' }, cb: memory },
    ])
    connect()
    await vi.waitFor(() => expect(memory).toHaveBeenCalledTimes(1))
    await vi.waitFor(() => expect(traffic).toHaveBeenCalledTimes(1))
    expect(traffic).toHaveBeenCalledWith({ url: '/traffic?token=tok' })
    expect(memory).toHaveBeenCalledWith({ url: '/memory?interval=1&token=tok' })

    connect() // both still open: nothing new
    srv.sockets.find((s) => s.url.startsWith('/traffic'))!.socket.destroy()
    await new Promise((r) => setTimeout(r, 100))
    connect()
    await vi.waitFor(() => expect(traffic).toHaveBeenCalledTimes(2))
    expect(srv.sockets.map((s) => s.url.split('?')[0]).sort()).toEqual(['/memory', '/traffic', '/traffic'])
    expect(before).toHaveBeenCalledTimes(1)
    disconnect()
    for (const s of srv.sockets) s.socket.destroy()
  })
})
