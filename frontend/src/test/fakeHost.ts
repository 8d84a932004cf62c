// An in-memory host for Vitest. It sits behind the desktop transport (the
// WebKit message handler), so the real bridge module and call layer run on top
// of it: calls are answered from scripted handlers, files live in a Map, and
// events travel both ways. The setup file installs the handler before any test
// module loads the bridge; each test takes a fresh host with installFakeHost().
import type { FlagResult } from '../types'

export type Handler = (...args: any[]) => unknown // eslint-disable-line @typescript-eslint/no-explicit-any

export const ok = (data = 'Success'): FlagResult => ({ flag: true, data })
export const fail = (data: string): FlagResult => ({ flag: false, data })

export interface FakeCall {
  op: string
  args: unknown[]
}

export interface FakeEvent {
  name: string
  data: unknown[]
}

export const FAKE_BASE = '/fake/tolvex'

function norm(path: string): string {
  return String(path).replace(/\\/g, '/').replace(/^\.\//, '')
}

export class FakeHost {
  /** Files by the path the interface names them (relative paths as given). */
  readonly files = new Map<string, string>()
  readonly dirs = new Set<string>()
  /** Every call in arrival order. */
  readonly calls: FakeCall[] = []
  /** Every event the interface sent. */
  readonly events: FakeEvent[] = []
  private readonly handlers = new Map<string, Handler>()
  private readonly eventListeners = new Map<string, ((...data: unknown[]) => void)[]>()

  constructor() {
    this.installDefaults()
  }

  /** Scripts the answer of an operation. A handler that throws rejects the call with that text. */
  answer(op: string, handler: Handler): this {
    this.handlers.set(op, handler)
    return this
  }

  /** The argument lists of every call of `op`. */
  callsOf(op: string): unknown[][] {
    return this.calls.filter((c) => c.op === op).map((c) => c.args)
  }

  /** Sends an event to the interface, as the host does. */
  emit(name: string, ...data: unknown[]): void {
    const w = window as unknown as { __tolvex?: { receive(m: unknown): void } }
    w.__tolvex?.receive([{ t: 'ev', name, data }])
  }

  /** Listens, host side, to events the interface sends. */
  onEvent(name: string, cb: (...data: unknown[]) => void): void {
    this.eventListeners.set(name, [...(this.eventListeners.get(name) ?? []), cb])
  }

  /** Handles one message from the page; resolves with the reply's JSON text. */
  async handle(text: string): Promise<string> {
    const m = JSON.parse(text) as { t: string; id: number; op: string; args: unknown[]; name: string; data: unknown[] }
    if (m.t === 'ev') {
      this.events.push({ name: m.name, data: m.data ?? [] })
      for (const cb of this.eventListeners.get(m.name) ?? []) cb(...(m.data ?? []))
      return ''
    }
    this.calls.push({ op: m.op, args: m.args })
    const handler = this.handlers.get(m.op)
    if (!handler) return JSON.stringify({ t: 'ret', id: m.id, ok: false, err: `unknown operation: ${m.op}` })
    try {
      const v = await handler(...m.args)
      return JSON.stringify({ t: 'ret', id: m.id, ok: true, v: v === undefined ? null : v })
    } catch (e) {
      return JSON.stringify({ t: 'ret', id: m.id, ok: false, err: e instanceof Error ? e.message : String(e) })
    }
  }

  private installDefaults(): void {
    const missing = (p: string) => fail(`open ${p}: no such file or directory`)
    this.answer('GetEnv', () => ({
      appName: 'Tolvex',
      basePath: FAKE_BASE,
      os: 'linux',
      arch: 'amd64',
      x64Level: 3,
      version: 'v1.1',
      devMode: false,
    }))
    this.answer('IsDevMode', () => false)
    for (const name of ['LogPrint', 'LogTrace', 'LogDebug', 'LogInfo', 'LogWarning', 'LogError', 'LogFatal']) {
      this.answer(name, () => null)
    }
    this.answer('WindowSetSystemDefaultTheme', () => null)
    this.answer('GetSingBoxConfigDir', () => `${FAKE_BASE}/data/sing-box`)
    this.answer('Readfile', (path: string) => {
      const p = norm(path)
      return this.files.has(p) ? ok(this.files.get(p)) : missing(p)
    })
    this.answer('Writefile', (path: string, content: string) => {
      this.files.set(norm(path), content)
      return ok()
    })
    this.answer('FileExists', (path: string) => {
      const p = norm(path)
      return ok(String(this.files.has(p) || this.dirs.has(p)))
    })
    this.answer('Removefile', (path: string) => {
      const p = norm(path)
      this.files.delete(p)
      this.dirs.delete(p)
      for (const f of [...this.files.keys()]) if (f.startsWith(p + '/')) this.files.delete(f)
      return ok()
    })
    this.answer('Copyfile', (from: string, to: string) => {
      const f = norm(from)
      if (!this.files.has(f)) return missing(f)
      this.files.set(norm(to), this.files.get(f)!)
      return ok()
    })
    this.answer('Movefile', (from: string, to: string) => {
      const f = norm(from)
      if (!this.files.has(f)) return missing(f)
      this.files.set(norm(to), this.files.get(f)!)
      this.files.delete(f)
      return ok()
    })
    this.answer('Makedir', (path: string) => {
      this.dirs.add(norm(path))
      return ok()
    })
    this.answer('AbsolutePath', (path: string) => ok(path.startsWith('/') ? path : `${FAKE_BASE}/${norm(path)}`))
    this.answer('Readdir', (path: string) => {
      const dir = norm(path).replace(/\/$/, '')
      if (!this.dirs.has(dir) && ![...this.files.keys()].some((f) => f.startsWith(dir + '/'))) return missing(dir)
      const entries = new Map<string, string>()
      for (const [f, content] of this.files) {
        if (!f.startsWith(dir + '/')) continue
        const rest = f.slice(dir.length + 1)
        const name = rest.split('/')[0]
        entries.set(name, rest.includes('/') ? `${name},4096,true` : `${name},${new TextEncoder().encode(content).length},false`)
      }
      for (const d of this.dirs) {
        if (d.startsWith(dir + '/')) {
          const name = d.slice(dir.length + 1).split('/')[0]
          if (!entries.has(name)) entries.set(name, `${name},4096,true`)
        }
      }
      return ok([...entries.keys()].sort().map((k) => entries.get(k)).join('|'))
    })
  }
}

let current: FakeHost | null = null

/** A fresh fake host for this test; calls before the first install are refused. */
export function installFakeHost(): FakeHost {
  current = new FakeHost()
  return current
}

interface WebKitWindow {
  webkit?: { messageHandlers?: { tolvex?: { postMessage(text: string): unknown } } }
}

/** Puts the handler in place; the setup file calls this before the bridge loads. */
export function installFakeHandler(): void {
  const w = window as unknown as WebKitWindow
  w.webkit = {
    messageHandlers: {
      tolvex: {
        postMessage(text: string) {
          if (current) return current.handle(text)
          const m = JSON.parse(text) as { t: string; id: number }
          if (m.t !== 'call') return Promise.resolve('')
          return Promise.resolve(JSON.stringify({ t: 'ret', id: m.id, ok: false, err: 'no fake host installed' }))
        },
      },
    },
  }
}
