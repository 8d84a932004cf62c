import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fail, installFakeHost, ok, type FakeHost } from '../test/fakeHost'
import {
  AddScheduledTask,
  App,
  Exec,
  ExecBackground,
  FileExists,
  GetInterfaces,
  ListServer,
  Notify,
  OpenMMDB,
  OnFileDrop,
  QueryMMDB,
  Readdir,
  Readfile,
  RemoveScheduledTask,
  StartServer,
  StopServer,
  UpdateTray,
  Writefile,
  WindowSetSize,
} from './index'

let host: FakeHost
beforeEach(() => {
  host = installFakeHost()
})

async function rejection(p: Promise<unknown>): Promise<unknown> {
  return p.then(
    () => 'resolved',
    (e) => e,
  )
}

describe('throwing wrappers', () => {
  it('files written through Writefile read back, with Mode "Text" unless asked otherwise', async () => {
    await Writefile('data/user.yaml', 'lang: en\n')
    expect(await Readfile('data/user.yaml')).toBe('lang: en\n')
    await Readfile('data/user.yaml', { Mode: 'Binary' })
    expect(host.callsOf('Writefile')).toEqual([['data/user.yaml', 'lang: en\n', { Mode: 'Text' }]])
    expect(host.callsOf('Readfile')).toEqual([
      ['data/user.yaml', { Mode: 'Text' }],
      ['data/user.yaml', { Mode: 'Binary' }],
    ])
  })

  it('throws the host data text unchanged, as a plain string', async () => {
    host.answer('Writefile', () => fail('open data/x: permission denied'))
    expect(await rejection(Writefile('data/x', ''))).toBe('open data/x: permission denied')
    expect(await rejection(Readfile('data/missing'))).toBe('open data/missing: no such file or directory')
  })

  it('the plain call gives the host answer as it is', async () => {
    expect(await App.Readfile('data/missing', { Mode: 'Text' })).toEqual(fail('open data/missing: no such file or directory'))
  })

  it('a rejected call (an operation the host lacks) rejects with the host text', async () => {
    expect(await rejection(WindowSetSize(1, 2))).toBe('unknown operation: WindowSetSize')
  })

  it.each([
    ['true', true],
    ['false', false],
  ])('FileExists "%s" gives %s', async (data, expected) => {
    host.answer('FileExists', () => ok(data))
    expect(await FileExists('data/x')).toBe(expected)
  })

  it.each([
    ['empty folder', '', []],
    [
      'folder and file',
      'a,4096,true|b.txt,5,false',
      [
        { name: 'a', size: 4096, isDir: true },
        { name: 'b.txt', size: 5, isDir: false },
      ],
    ],
    ['empty entries dropped', '|c,1,false||', [{ name: 'c', size: 1, isDir: false }]],
  ])('Readdir: %s', async (_name, listing, expected) => {
    host.answer('Readdir', () => ok(listing))
    expect(await Readdir('data/x')).toEqual(expected)
  })

  it('splits lists and parses numbers and JSON', async () => {
    host.answer('GetInterfaces', () => ok('lo|eth0'))
    host.answer('ListServer', () => ok('|s1||s2'))
    host.answer('AddScheduledTask', () => ok('7'))
    host.answer('QueryMMDB', () => ok('{"country":{"iso_code":"DE"}}'))
    expect(await GetInterfaces()).toEqual(['lo', 'eth0'])
    expect(await ListServer()).toEqual(['s1', 's2'])
    expect(await AddScheduledTask('* * * * * *', 'ev')).toBe(7)
    expect(await QueryMMDB('data/geo.mmdb', '1.1.1.1')).toEqual({ country: { iso_code: 'DE' } })
    expect(host.callsOf('QueryMMDB')[0]).toEqual(['data/geo.mmdb', '1.1.1.1', 'Country'])
  })

  it('RemoveScheduledTask never throws', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    host.answer('RemoveScheduledTask', () => {
      throw new Error('no such entry')
    })
    await expect(RemoveScheduledTask(3)).resolves.toBeUndefined()
  })

  it('OpenMMDB gives a handle that queries and closes its reference', async () => {
    host.answer('OpenMMDB', () => ok()).answer('CloseMMDB', () => ok()).answer('QueryMMDB', () => ok('{}'))
    const db = await OpenMMDB('data/asn.mmdb', 'ref1')
    await db.query('8.8.8.8', 'ASN')
    await db.close()
    expect(host.calls.map((c) => [c.op, ...c.args])).toEqual([
      ['OpenMMDB', 'data/asn.mmdb', 'ref1'],
      ['QueryMMDB', 'data/asn.mmdb', '8.8.8.8', 'ASN'],
      ['CloseMMDB', 'data/asn.mmdb', 'ref1'],
    ])
  })

  it('Exec lays the given options over convert false and an empty env', async () => {
    host.answer('Exec', () => ok('output'))
    expect(await Exec('reg', ['query'], { env: { A: '1' } })).toBe('output')
    expect(host.callsOf('Exec')[0]).toEqual(['reg', ['query'], { convert: false, env: { A: '1' } }])
  })

  it.each([
    ['success', 'data/.cache/imgs/notify_success.png'],
    ['error', 'data/.cache/imgs/notify_error.png'],
    ['info', 'data/.cache/imgs/tray_normal_dark.png'],
  ])('Notify type %s uses its icon', async (type, icon) => {
    host.answer('Notify', () => ok())
    await Notify('t', 'b', type)
    expect(host.callsOf('Notify')[0]).toEqual(['t', 'b', icon])
  })

  it('UpdateTray sends "" for absent fields', async () => {
    host.answer('UpdateTray', () => null)
    await UpdateTray({ title: 'Tolvex' })
    expect(host.callsOf('UpdateTray')[0]).toEqual([{ icon: '', title: 'Tolvex', tooltip: '' }])
  })

  it('OnFileDrop refuses with a clear text instead of doing nothing', () => {
    expect(() => OnFileDrop(() => {})).toThrow('file drops are not supported by this host')
  })
})

describe('ExecBackground', () => {
  it('hands lines to the output callback, ends once and drops both listeners', async () => {
    let events: string[] = []
    host.answer('ExecBackground', (_p: string, _a: string[], out: string, end: string) => {
      events = [out, end]
      return ok('4242')
    })
    const lines: string[] = []
    const onEnd = vi.fn()
    const pid = await ExecBackground('sing-box', ['run'], (l) => lines.push(l), onEnd)
    expect(pid).toBe(4242)
    const [out, end] = events
    expect(out).toMatch(/^ID_/)
    expect(end).toMatch(/^ID_/)
    expect(out).not.toBe(end)
    host.emit(out, 'first')
    host.emit(out, 'sing-box started')
    host.emit(end)
    host.emit(out, 'after the end')
    host.emit(end)
    expect(lines).toEqual(['first', 'sing-box started'])
    expect(onEnd).toHaveBeenCalledTimes(1)
  })

  it('a refused start throws data and leaves no listener behind', async () => {
    let out = ''
    host.answer('ExecBackground', (_p: string, _a: string[], o: string) => {
      out = o
      return fail('exec: "sing-box": executable file not found')
    })
    const onOutput = vi.fn()
    expect(await rejection(ExecBackground('sing-box', [], onOutput, () => {}))).toBe(
      'exec: "sing-box": executable file not found',
    )
    host.emit(out, 'stray')
    expect(onOutput).not.toHaveBeenCalled()
  })
})

describe('StartServer', () => {
  it('passes requests to the handler and sends its answer as the request-id event', async () => {
    host.answer('StartServer', () => ok()).answer('StopServer', () => ok())
    const server = await StartServer('127.0.0.1:9000', 'srv1', (req, res) => {
      res.end(200, { 'Content-Type': 'application/json' }, JSON.stringify(req))
    })
    expect(host.callsOf('StartServer')[0]).toEqual(['127.0.0.1:9000', 'srv1', { cert: '', key: '' }])
    host.emit('srv1', 'req1', 'GET', '/a?b=1', { Accept: ['x', 'y'] }, '')
    await vi.waitFor(() => expect(host.events).toHaveLength(1))
    const [ev] = host.events
    expect(ev.name).toBe('req1')
    expect(ev.data[0]).toBe(200)
    expect(JSON.parse(ev.data[1] as string)).toEqual({ 'Content-Type': 'application/json' })
    expect(JSON.parse(ev.data[2] as string)).toEqual({ id: 'req1', method: 'GET', url: '/a?b=1', headers: { Accept: 'x' }, body: '' })
    expect(JSON.parse(ev.data[3] as string)).toEqual({ Mode: 'Text' })
    await server.close()
    host.emit('srv1', 'req2', 'GET', '/', {}, '')
    await Promise.resolve()
    expect(host.events).toHaveLength(1)
  })

  it('a throwing handler answers 500 with its message', async () => {
    host.answer('StartServer', () => ok())
    await StartServer('127.0.0.1:9001', 'srv2', async () => {
      throw new Error('handler broke')
    })
    host.emit('srv2', 'r', 'POST', '/', {}, '')
    await vi.waitFor(() => expect(host.events).toHaveLength(1))
    expect(host.events[0].data.slice(0, 3)).toEqual([500, '{"Content-Type":"text/plain; charset=utf-8"}', 'handler broke'])
  })

  it('StopServer throws "server not found" for an unknown id', async () => {
    host.answer('StopServer', () => fail('server not found'))
    expect(await rejection(StopServer('nope'))).toBe('server not found')
  })
})
