import { describe, expect, it, vi } from 'vitest'
import { Bridge } from './bridge'
import type { BridgeSink, CallMessage } from './protocol'

/** A transport that keeps what the UI sent and lets the test answer through the sink. */
function fakeHost(reply?: (text: string) => unknown) {
  const sent: string[] = []
  let sink!: BridgeSink
  const bridge = new Bridge((s) => {
    sink = s
    return {
      send(text: string) {
        sent.push(text)
        return reply?.(text)
      },
    }
  })
  const calls = () => sent.map((t) => JSON.parse(t) as CallMessage).filter((m) => m.t === 'call')
  return { bridge, sent, calls, receive: (m: unknown) => sink.receive(m) }
}

async function settled<T>(p: Promise<T>): Promise<{ ok: boolean; value: unknown }> {
  return p.then(
    (value) => ({ ok: true, value }),
    (value) => ({ ok: false, value }),
  )
}

describe('calls', () => {
  it('sends the call message with a fresh positive id', () => {
    const h = fakeHost()
    void h.bridge.call('GetEnv')
    void h.bridge.call('SetDevMode', true)
    expect(h.calls()).toEqual([
      { t: 'call', id: 1, op: 'GetEnv', args: [] },
      { t: 'call', id: 2, op: 'SetDevMode', args: [true] },
    ])
  })

  it('matches 100 replies in flight to their calls, whatever the order and batching', async () => {
    const h = fakeHost()
    const results = Array.from({ length: 100 }, (_, i) => h.bridge.call<number>('Echo', i))
    expect(h.bridge.inFlight).toBe(100)
    const replies = h.calls().map((c) => ({ t: 'ret', id: c.id, ok: true, v: (c.args[0] as number) * 10 }))
    replies.reverse()
    // One message as an object, one as JSON text, then batches of both kinds.
    h.receive(replies[0])
    h.receive(JSON.stringify(replies[1]))
    h.receive(replies.slice(2, 50))
    h.receive(JSON.stringify(replies.slice(50)))
    expect(await Promise.all(results)).toEqual(Array.from({ length: 100 }, (_, i) => i * 10))
    expect(h.bridge.inFlight).toBe(0)
  })

  it('rejects with the plain error text when the host answers ok:false', async () => {
    const h = fakeHost()
    const p = settled(h.bridge.call('Readfile', 'data/missing.yaml'))
    h.receive({ t: 'ret', id: 1, ok: false, err: 'open data/missing.yaml: no such file' })
    expect(await p).toEqual({ ok: false, value: 'open data/missing.yaml: no such file' })
  })

  it('ignores replies that match no pending call', async () => {
    const h = fakeHost()
    const p = h.bridge.call('GetEnv')
    h.receive({ t: 'ret', id: 99, ok: true, v: 'stray' })
    h.receive({ t: 'ret', id: 1, ok: true, v: 'mine' })
    h.receive({ t: 'ret', id: 1, ok: true, v: 'twice' })
    expect(await p).toBe('mine')
  })

  it.each([
    ['reply text', () => Promise.resolve('{"t":"ret","id":1,"ok":true,"v":{"a":1}}'), { ok: true, value: { a: 1 } }],
    ['reply object', () => Promise.resolve({ t: 'ret', id: 1, ok: false, err: 'nope' }), { ok: false, value: 'nope' }],
    ['rejected promise', () => Promise.reject(new Error('handler gone')), { ok: false, value: 'handler gone' }],
    [
      'throwing send',
      () => {
        throw new Error('no handler')
      },
      { ok: false, value: 'no handler' },
    ],
  ])('settles a call from a transport that answers directly: %s', async (_name, reply, expected) => {
    const h = fakeHost(reply)
    expect(await settled(h.bridge.call('GetEnv'))).toEqual(expected)
  })

  it('waits for the sink when the direct reply is empty', async () => {
    const h = fakeHost(() => Promise.resolve(undefined))
    const p = h.bridge.call('IsDevMode')
    await Promise.resolve()
    h.receive([{ t: 'ret', id: 1, ok: true, v: false }])
    expect(await p).toBe(false)
  })

  it('rejects arguments that cannot become JSON without sending anything', async () => {
    const h = fakeHost()
    const loop: Record<string, unknown> = {}
    loop.self = loop
    const r = await settled(h.bridge.call('Writefile', loop))
    expect(r.ok).toBe(false)
    expect(typeof r.value).toBe('string')
    expect(h.sent).toEqual([])
  })

  it('after close rejects pending and later calls with the reason and sends nothing more', async () => {
    const h = fakeHost()
    const pending = settled(h.bridge.call('GetEnv'))
    h.bridge.close('bridge connection closed')
    expect(await pending).toEqual({ ok: false, value: 'bridge connection closed' })
    expect(await settled(h.bridge.call('GetEnv'))).toEqual({ ok: false, value: 'bridge connection closed' })
    h.bridge.EventsEmit('x')
    expect(h.sent).toHaveLength(1)
  })
})

describe('events', () => {
  const ev = (name: string, ...data: unknown[]) => ({ t: 'ev', name, data })

  it('spreads the data into the callback and keeps delivering until unsubscribed', () => {
    const h = fakeHost()
    const cb = vi.fn()
    const off = h.bridge.EventsOn('progress', cb)
    h.receive(ev('progress', 10, 100))
    h.receive([ev('progress', 20, 100), ev('other', 1)])
    off()
    h.receive(ev('progress', 30, 100))
    expect(cb.mock.calls).toEqual([
      [10, 100],
      [20, 100],
    ])
  })

  it('unpacks runs of events sent as lists inside a batch, one call per event, in order', () => {
    const h = fakeHost()
    const lines = vi.fn()
    const end = vi.fn()
    h.bridge.EventsOn('line', lines)
    h.bridge.EventsOn('end', () => end(lines.mock.calls.length))
    h.receive([[ev('line', 'a'), ev('line', '')], ev('line', 'c')])
    h.receive(JSON.stringify([ev('line', 'd'), [ev('line', 'e'), ev('line', 'f')], ev('end')]))
    expect(lines.mock.calls).toEqual([['a'], [''], ['c'], ['d'], ['e'], ['f']])
    expect(end.mock.calls).toEqual([[6]])
  })

  it.each([
    ['EventsOn', (b: Bridge, cb: () => void) => b.EventsOn('e', cb), 5],
    ['EventsOnce', (b: Bridge, cb: () => void) => b.EventsOnce('e', cb), 1],
    ['EventsOnMultiple 3', (b: Bridge, cb: () => void) => b.EventsOnMultiple('e', cb, 3), 3],
    ['EventsOnMultiple 0 (no limit)', (b: Bridge, cb: () => void) => b.EventsOnMultiple('e', cb, 0), 5],
  ])('%s limits the deliveries', (_name, subscribe, expected) => {
    const h = fakeHost()
    const cb = vi.fn()
    subscribe(h.bridge, cb)
    for (let i = 0; i < 5; i++) h.receive(ev('e', i))
    expect(cb).toHaveBeenCalledTimes(expected)
  })

  it('EventsOff drops every listener of each named event', () => {
    const h = fakeHost()
    const a = vi.fn()
    const b = vi.fn()
    const c = vi.fn()
    h.bridge.EventsOn('a', a)
    h.bridge.EventsOn('a', a)
    h.bridge.EventsOn('b', b)
    h.bridge.EventsOn('c', c)
    h.bridge.EventsOff('a', 'b')
    h.receive([ev('a'), ev('b'), ev('c')])
    expect(a).not.toHaveBeenCalled()
    expect(b).not.toHaveBeenCalled()
    expect(c).toHaveBeenCalledTimes(1)
  })

  it('drops events nobody listens to, without an event without data failing', () => {
    const h = fakeHost()
    const cb = vi.fn()
    h.receive(ev('unheard', 1))
    h.bridge.EventsOn('onBeforeExitApp', cb)
    h.receive({ t: 'ev', name: 'onBeforeExitApp' })
    expect(cb).toHaveBeenCalledWith()
  })

  it('keeps dispatching when a listener throws or unsubscribes another', () => {
    const h = fakeHost()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const later = vi.fn()
    const third = vi.fn()
    h.bridge.EventsOn('e', () => {
      throw new Error('listener bug')
    })
    h.bridge.EventsOn('e', () => offLater())
    const offLater = h.bridge.EventsOn('e', later)
    h.bridge.EventsOn('e', third)
    h.receive(ev('e'))
    expect(error).toHaveBeenCalled()
    expect(later).not.toHaveBeenCalled()
    expect(third).toHaveBeenCalledTimes(1)
  })

  it('a once listener that re-subscribes from its callback gets the next event', () => {
    const h = fakeHost()
    const seen: unknown[] = []
    const listen = () =>
      h.bridge.EventsOnce('tick', (n: unknown) => {
        seen.push(n)
        if (seen.length < 2) listen()
      })
    listen()
    h.receive([ev('tick', 1), ev('tick', 2), ev('tick', 3)])
    expect(seen).toEqual([1, 2])
  })

  it('EventsEmit sends the values as the event data', () => {
    const h = fakeHost()
    h.bridge.EventsEmit('ID_abc', 200, '{"Content-Type":["text/plain"]}', 'body')
    h.bridge.EventsEmit('cancel')
    expect(h.sent.map((t) => JSON.parse(t))).toEqual([
      { t: 'ev', name: 'ID_abc', data: [200, '{"Content-Type":["text/plain"]}', 'body'] },
      { t: 'ev', name: 'cancel', data: [] },
    ])
  })
})
