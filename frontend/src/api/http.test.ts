import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { installFakeHost, type FakeHost } from '../test/fakeHost'
import type { HTTPResult } from '../types'
import { Download, HttpCancel, HttpGet, HttpPost, Requests, setProxySource } from './http'

let host: FakeHost
beforeEach(() => {
  host = installFakeHost()
  setActivePinia(createPinia())
})
afterEach(() => setProxySource(() => ''))

const answer = (r: Partial<HTTPResult>): HTTPResult => ({ flag: true, status: 200, headers: {}, body: '', ...r })

describe('HTTP functions', () => {
  it('GET sends the user agent, the default options and the proxy of the seam', async () => {
    setProxySource(() => '127.0.0.1:20122')
    host.answer('Requests', () => answer({ headers: { 'Content-Type': ['application/json; charset=utf-8'] }, body: '{"a":[1]}' }))
    const r = await HttpGet('https://example.test/x', { Accept: '*/*' })
    expect(r).toEqual({ status: 200, headers: { 'Content-Type': 'application/json; charset=utf-8' }, body: { a: [1] } })
    expect(host.callsOf('Requests')[0]).toEqual([
      'GET',
      'https://example.test/x',
      { 'User-Agent': 'Tolvex/v1.1', Accept: '*/*' },
      '',
      { Proxy: '127.0.0.1:20122', Insecure: false, Timeout: 15, CancelId: '', FileField: 'file' },
    ])
  })

  it('the userAgent setting replaces the default, given headers replace both', async () => {
    host.answer('Requests', () => answer({}))
    const pinia = createPinia()
    pinia.state.value['app-settings'] = { app: { userAgent: 'Custom/1' } }
    setActivePinia(pinia)
    await HttpGet('u')
    await HttpGet('u', { 'User-Agent': 'Given/2' })
    expect(host.callsOf('Requests').map((c) => (c[2] as Record<string, string>)['User-Agent'])).toEqual(['Custom/1', 'Given/2'])
  })

  it.each([
    ['JSON', { 'Content-Type': 'application/json' }, { a: 1, b: 'x' }, '{"a":1,"b":"x"}'],
    ['form', { 'content-type': 'application/x-www-form-urlencoded' }, { a: '1 2', b: 'ä' }, 'a=1+2&b=%C3%A4'],
    ['text as it is', { 'Content-Type': 'text/plain' }, 'raw', 'raw'],
  ])('POST encodes a %s body by its Content-Type', async (_name, headers, body, sent) => {
    host.answer('Requests', () => answer({}))
    await HttpPost('u', headers, body)
    expect(host.callsOf('Requests')[0][3]).toBe(sent)
  })

  it('keeps several header values as a list and throws the body of a failure', async () => {
    host.answer('Requests', () => answer({ headers: { 'Set-Cookie': ['a=1', 'b=2'], Server: ['x'] }, body: 'text' }))
    expect((await HttpGet('u')).headers).toEqual({ 'Set-Cookie': ['a=1', 'b=2'], Server: 'x' })
    host.answer('Requests', () => ({ flag: false, status: 500, headers: null, body: 'dial tcp: connection refused' }))
    await expect(HttpGet('u')).rejects.toBe('dial tcp: connection refused')
  })

  it('Requests upper-cases the method, and returns a JSON body as text', async () => {
    host.answer('Requests', () => answer({ headers: { 'Content-Type': ['application/json'] }, body: '{"a":1}' }))
    const r = await Requests({ method: 'post', url: 'u', options: { Timeout: 3 } })
    expect(r.body).toBe('{"a":1}')
    const [method, , , , options] = host.callsOf('Requests')[0]
    expect(method).toBe('POST')
    expect(options).toMatchObject({ Timeout: 3, FileField: 'file' })
  })

  it('Download waits 1200 s by default and follows progress only during the call', async () => {
    let progressEvent = ''
    host.answer('Download', (_u: string, _p: string, _h: unknown, ev: string) => {
      progressEvent = ev
      host.emit(ev, 10, 100)
      host.emit(ev, 100, 100)
      return answer({ body: 'Success' })
    })
    const progress = vi.fn()
    await Download('https://example.test/f', 'data/f.bin', {}, progress)
    host.emit(progressEvent, 1, 1)
    expect(progressEvent).toMatch(/^ID_/)
    expect(progress.mock.calls).toEqual([
      [10, 100],
      [100, 100],
    ])
    expect((host.callsOf('Download')[0][4] as { Timeout: number }).Timeout).toBe(1200)
  })

  it('HttpCancel emits the cancel id', () => {
    HttpCancel('ID_cancel1')
    return vi.waitFor(() => expect(host.events).toEqual([{ name: 'ID_cancel1', data: [] }]))
  })
})
