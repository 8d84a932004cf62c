// A stand-in for sing-box processes behind the fake host: ExecBackground,
// ProcessInfo and KillProcess over a table of pretend processes whose output
// and end the test drives. The real core runs in the end-to-end suite.
import type { FakeHost } from './fakeHost'
import { fail, ok } from './fakeHost'

export interface FakeProcess {
  pid: number
  name: string
  path: string
  args: string[]
  env: Record<string, string>
  alive: boolean
  outEvent: string
  endEvent: string
}

export class FakeCore {
  readonly procs = new Map<number, FakeProcess>()
  private nextPid = 4000
  /** Lines each new process prints right after its start (none by default). */
  startLines: string[] = []
  /** Holds the ExecBackground answer until released (a slow launch). */
  hold: Promise<void> | null = null
  launchError = ''

  constructor(private readonly host: FakeHost) {
    host.answer('ExecBackground', async (path: string, args: string[], outEvent: string, endEvent: string, opts: { env?: Record<string, string> }) => {
      if (this.launchError) return fail(this.launchError)
      const pid = this.nextPid++
      const name = String(path).split('/').pop() ?? ''
      this.procs.set(pid, { pid, name, path, args, env: opts?.env ?? {}, alive: true, outEvent, endEvent })
      const lines = [...this.startLines]
      setTimeout(() => lines.forEach((l) => this.say(pid, l)), 0)
      if (this.hold) await this.hold
      return ok(String(pid))
    })
    host.answer('ProcessInfo', (pid: number) => {
      const p = this.procs.get(pid)
      return p?.alive ? ok(p.name) : fail(`process ${pid} not found`)
    })
    host.answer('KillProcess', (pid: number) => {
      const p = this.procs.get(pid)
      if (!p?.alive) return fail(`process ${pid} not found`)
      this.end(pid)
      return ok()
    })
  }

  /** A process that the test did not start through the store (an earlier run's core, or another program). */
  adopt(pid: number, name = 'sing-box'): void {
    this.procs.set(pid, { pid, name, path: name, args: [], env: {}, alive: true, outEvent: '', endEvent: '' })
  }

  say(pid: number, line: string): void {
    const p = this.procs.get(pid)
    if (p?.alive && p.outEvent) this.host.emit(p.outEvent, line)
  }

  end(pid: number): void {
    const p = this.procs.get(pid)
    if (!p?.alive) return
    p.alive = false
    if (p.endEvent) setTimeout(() => this.host.emit(p.endEvent), 0)
  }

  alive(): FakeProcess[] {
    return [...this.procs.values()].filter((p) => p.alive)
  }

  last(): FakeProcess | undefined {
    return [...this.procs.values()].pop()
  }
}

/** A fake "gsettings" on the fake host's Exec: a keyfile of its own, as the real one prints values. */
export function fakeGsettings(host: FakeHost, store = new Map<string, string>(), delayMs = 0): Map<string, string> {
  host.answer('Exec', async (program: string, args: string[]) => {
    if (program !== 'gsettings') return fail(`exec: "${program}": executable file not found in $PATH`)
    // A busy desktop: every call takes its time, as the real program does.
    if (delayMs > 0) await new Promise((r) => setTimeout(r, delayMs))
    const [verb, schema, key, value] = args
    const k = `${schema} ${key}`
    if (verb === 'set') {
      store.set(k, value)
      return ok('')
    }
    if (verb === 'get') {
      const v = store.get(k)
      if (key === 'port') return ok(`${v ?? 0}\n`)
      return ok(`'${v ?? (key === 'mode' ? 'none' : '')}'\n`)
    }
    return fail('unknown verb')
  })
  return store
}
