// The core's life cycle against the fake host (pretend processes, a fake gsettings)
// and a real loopback server in the controller's place.
import { createServer, type Server } from 'node:http'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setFeedbackServices, resetFeedbackServices } from '../kernel/feedback'
import { generateConfigFile } from '../kernel/generator'
import { KEY_LINK } from '../kernel/testFixtures'
import { FakeCore, fakeGsettings } from '../test/fakeCore'
import { fail, installFakeHost, ok, type FakeHost } from '../test/fakeHost'
import { createKeyProfile, parseVlessLink } from '../utils/vless'
import { useAppSettingsStore } from './appSettings'
import { useEnvStore } from './env'
import { CANCELLED, getKernelFileName, useKernelApiStore } from './kernelApi'
import { useLogsStore } from './logs'
import { useProfilesStore } from './profiles'

const STARTED = '+0800 2026-12-15 07:30:00 INFO[0000] sing-box started (0.01s)'
const CORE_DIR = '/fake/tolvex/data/sing-box'

let host: FakeHost
let core: FakeCore
let gs: Map<string, string>
let server: Server
let controllerHits: { method: string; url: string; auth: string }[]
let messages: [string, string][]
// Holds the controller's answer to /configs until released (a slow controller).
let controllerHold: Promise<void> | null

async function until(cond: () => boolean, what = 'condition', ms = 2000): Promise<void> {
  const end = Date.now() + ms
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what)
    await new Promise((r) => setTimeout(r, 5))
  }
}

async function startController(): Promise<number> {
  controllerHits = []
  server = createServer(async (req, res) => {
    controllerHits.push({ method: req.method!, url: req.url!, auth: String(req.headers.authorization ?? '') })
    if (req.url === '/configs' && controllerHold) await controllerHold
    const body: Record<string, unknown> =
      req.url === '/configs'
        ? { mode: 'rule', 'mixed-port': 0 }
        : req.url === '/proxies'
          ? { proxies: { proxy: { type: 'VLESS', name: 'proxy' } } }
          : req.url === '/providers/proxies'
            ? { providers: {} }
            : {}
    if (req.method === 'PATCH') {
      res.writeHead(204).end()
      return
    }
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(body))
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  return (server.address() as { port: number }).port
}

const kernel = () => useAppSettingsStore().app.kernel
const proxyMode = () => gs.get('org.gnome.system.proxy mode')

beforeEach(async () => {
  setActivePinia(createPinia())
  host = installFakeHost()
  core = new FakeCore(host)
  gs = fakeGsettings(host)
  controllerHold = null
  host.answer('LogInfo', () => null).answer('LogWarning', () => null)
  messages = []
  setFeedbackServices({
    message: (type, text) => {
      messages.push([type, text])
      return { update() {}, destroy() {} }
    },
  })
  const port = await startController()
  const profile = createKeyProfile(parseVlessLink(KEY_LINK)!)
  profile.experimental.clash_api.external_controller = `127.0.0.1:${port}`
  useProfilesStore().profiles = [profile]
  await useEnvStore().setupEnv()
})

afterEach(async () => {
  // Let the last ends of pretend processes land before the next test's host takes calls.
  await new Promise((r) => setTimeout(r, 100))
  resetFeedbackServices()
  server.closeAllConnections()
  await new Promise((r) => server.close(r))
})

describe('startKernel', () => {
  it('launches the core, waits for "sing-box started", records the pid and sets the proxy', async () => {
    const store = useKernelApiStore()
    await store.startKernel()
    const p = core.last()!
    expect(p.path).toBe(`${CORE_DIR}/sing-box`)
    expect(p.args).toEqual(['run', '--disable-color', '-c', `${CORE_DIR}/config.json`, '-D', CORE_DIR])
    expect(p.env).toEqual({ ENABLE_DEPRECATED_TUN_ADDRESS_X: 'true' })
    expect(JSON.parse(host.files.get(`${CORE_DIR}/config.json`)!).log.level).toBe('debug')
    expect(store.loading).toBe(true)

    // "started" alone is not the mark; the mark counts in any case.
    core.say(p.pid, 'INFO[0000] router: started')
    await new Promise((r) => setTimeout(r, 20))
    expect(kernel().running).toBe(false)
    core.say(p.pid, 'INFO[0000] SING-BOX STARTED (0.02s)')
    await until(() => proxyMode() === 'manual', 'the proxy')

    expect(store.loading).toBe(false)
    expect(kernel()).toMatchObject({ pid: p.pid, running: true })
    expect(store.config['mixed-port']).toBe(20122)
    expect(store.config.tun.enable).toBe(true)
    expect(store.proxies).toHaveProperty('proxy')
    const secret = useProfilesStore().profiles[0].experimental.clash_api.secret
    expect(controllerHits.every((h) => h.auth === 'Bearer ' + secret)).toBe(true)
    expect(gs.get('org.gnome.system.proxy.http host')).toBe('127.0.0.1')
    expect(gs.get('org.gnome.system.proxy.http port')).toBe('20122')
    expect(useEnvStore().systemProxy).toBe(true)
    expect(useLogsStore().kernelLogs[0]).toBe('INFO[0000] SING-BOX STARTED (0.02s)')
  })

  it('fails without a stored profile and launches nothing', async () => {
    useProfilesStore().profiles = []
    await expect(useKernelApiStore().startKernel()).rejects.toBe('Choose a profile first')
    expect(host.callsOf('ExecBackground')).toHaveLength(0)
  })

  it('a launch the host refuses leaves the store stopped with the host text', async () => {
    core.launchError = 'fork/exec: permission denied'
    const store = useKernelApiStore()
    await expect(store.startKernel()).rejects.toBe('fork/exec: permission denied')
    expect(store.loading).toBe(false)
    expect(kernel().running).toBe(false)
  })

  it('a core that fails on its own ends stopped, the proxy cleared, the FATAL line shown', async () => {
    const store = useKernelApiStore()
    core.startLines = [STARTED]
    await store.startKernel()
    await until(() => proxyMode() === 'manual', 'the proxy')
    const pid = core.last()!.pid
    core.say(pid, 'FATAL[0003] dial tcp: connection refused')
    core.end(pid)
    await until(() => proxyMode() === 'none', 'the proxy cleared')
    expect(kernel()).toMatchObject({ pid: 0, running: false })
    expect(store.loading).toBe(false)
    expect(messages).toContainEqual(['error', 'FATAL[0003] dial tcp: connection refused'])
  })

  it('a configuration refused during the launch ends in the stopped state', async () => {
    const store = useKernelApiStore()
    await store.startKernel()
    const pid = core.last()!.pid
    core.say(pid, 'FATAL[0000] decode config: unknown field "bogus"')
    core.end(pid)
    await until(() => !store.loading, 'the end')
    expect(kernel().running).toBe(false)
    expect(messages.map((m) => m[1])).toContain('FATAL[0000] decode config: unknown field "bogus"')
  })

  it('kills a core an earlier run left alive before starting', async () => {
    core.adopt(777)
    kernel().pid = 777
    kernel().running = true
    await useKernelApiStore().startKernel()
    expect(host.callsOf('KillProcess')).toEqual([[777]])
  })

  it('leaves a saved pid that now belongs to another program alone', async () => {
    core.adopt(778, 'firefox')
    kernel().pid = 778
    kernel().running = true
    const store = useKernelApiStore()
    await store.updateKernelState()
    expect(kernel()).toMatchObject({ pid: 0, running: false })
    await store.startKernel()
    expect(host.callsOf('KillProcess')).toEqual([])
    expect(core.procs.get(778)!.alive).toBe(true)
  })
})

describe('two quick clicks', () => {
  it('a second start waits for the first launch, stops that core, and leaves one core', async () => {
    const store = useKernelApiStore()
    core.startLines = [STARTED]
    await Promise.all([store.startKernel(), store.startKernel()])
    await until(() => core.procs.size === 2 && kernel().pid === core.last()!.pid && proxyMode() === 'manual', 'the second core')
    expect(core.alive().map((p) => p.pid)).toEqual([kernel().pid])
    expect(kernel().running).toBe(true)
    // The first core's end, arriving late, must not stop the store.
    await new Promise((r) => setTimeout(r, 30))
    expect(kernel().running).toBe(true)
    expect(store.loading).toBe(false)
  })

  it('a stop during the launch ends the launching process', async () => {
    const store = useKernelApiStore()
    await store.startKernel()
    const p = core.last()!
    await store.stopKernel()
    expect(host.callsOf('KillProcess')).toEqual([[p.pid]])
    core.say(p.pid, STARTED) // too late: the process is gone
    await until(() => !store.loading, 'the end')
    expect(core.alive()).toEqual([])
    expect(kernel()).toMatchObject({ pid: 0, running: false })
  })

  it('a stop before the host has told the pid ends the process once the pid is known', async () => {
    const store = useKernelApiStore()
    let release!: () => void
    core.hold = new Promise((r) => (release = r))
    core.startLines = [STARTED]
    const starting = store.startKernel()
    await until(() => core.procs.size === 1, 'the launch')
    await store.stopKernel()
    release()
    await expect(starting).rejects.toBe(CANCELLED)
    await until(() => core.alive().length === 0, 'the kill')
    await new Promise((r) => setTimeout(r, 20))
    expect(kernel()).toMatchObject({ pid: 0, running: false })
    expect(store.loading).toBe(false)
  })

  it('a stop while the configuration is being written cancels the start', async () => {
    const store = useKernelApiStore()
    const starting = store.startKernel()
    await store.stopKernel()
    await expect(starting).rejects.toBe(CANCELLED)
    expect(host.callsOf('ExecBackground')).toHaveLength(0)
    expect(store.loading).toBe(false)
  })
})

// The system proxy never outlives its core: whenever the stop arrives during a start, with
// every gsettings call taking its time (a set is seven calls, a clear one), the proxy ends off.
describe('a stop at any moment of a start', () => {
  type Moment = (store: ReturnType<typeof useKernelApiStore>) => Promise<void>
  const setCalls = () => host.callsOf('Exec').filter((c) => (c[1] as string[])[0] === 'set' && (c[1] as string[])[3] !== 'none')
  const moments: [string, Moment, 'resolves' | 'cancelled'][] = [
    ['before the configuration is written', async () => {}, 'cancelled'],
    ['while the host launches the core', async () => {
      let release!: () => void
      core.hold = new Promise((r) => (release = r))
      await until(() => core.procs.size === 1, 'the launch')
      setTimeout(() => release(), 10)
    }, 'cancelled'],
    ['after the launch, before "sing-box started"', async () => {
      await until(() => core.procs.size === 1, 'the launch')
      await new Promise((r) => setTimeout(r, 10))
    }, 'resolves'],
    ['while the controller is read', async () => {
      let release!: () => void
      controllerHold = new Promise((r) => (release = r))
      core.startLines = [STARTED]
      await until(() => controllerHits.some((h) => h.url === '/configs'), 'the controller read')
      setTimeout(() => release(), 10)
    }, 'resolves'],
    ['while the proxy is being set', async () => {
      core.startLines = [STARTED]
      await until(() => setCalls().length >= 2, 'the set under way')
    }, 'resolves'],
    ['once the proxy is set', async () => {
      core.startLines = [STARTED]
      await until(() => proxyMode() === 'manual', 'the proxy', 4000)
    }, 'resolves'],
  ]

  it.each(moments)('%s: no core and the proxy off', async (_name, moment, outcome) => {
    fakeGsettings(host, gs, 20)
    const store = useKernelApiStore()
    // The stop that a second press or the tray sends, at this moment of the start.
    const starting = store.startKernel()
    const arrangeStop = moment(store)
    // Ends as the store settled it, CANCELLED or not.
    const started = starting.then(
      () => 'resolves',
      (e) => (e === CANCELLED ? 'cancelled' : e),
    )
    if (outcome === 'resolves') await started
    await arrangeStop
    await store.stopKernel()
    expect(await started).toBe(outcome)
    // Whatever was still on its way lands now.
    await new Promise((r) => setTimeout(r, 400))
    expect(core.alive()).toEqual([])
    expect(proxyMode() ?? 'none').toBe('none')
    expect(useEnvStore().systemProxy).toBe(false)
    expect(kernel()).toMatchObject({ pid: 0, running: false })
    expect(store.loading).toBe(false)
  })

  it('the core ending while the controller is read leaves the proxy off', async () => {
    fakeGsettings(host, gs, 20)
    let release!: () => void
    controllerHold = new Promise((r) => (release = r))
    core.startLines = [STARTED]
    const store = useKernelApiStore()
    await store.startKernel()
    await until(() => controllerHits.some((h) => h.url === '/configs'), 'the controller read')
    core.end(core.last()!.pid)
    await until(() => !kernel().running, 'the end')
    release()
    await new Promise((r) => setTimeout(r, 400))
    expect(proxyMode() ?? 'none').toBe('none')
    expect(useEnvStore().systemProxy).toBe(false)
  })
})

describe('stopKernel', () => {
  it('kills the core, resets the run state, clears the proxy and the log', async () => {
    const store = useKernelApiStore()
    core.startLines = [STARTED]
    await store.startKernel()
    await until(() => proxyMode() === 'manual', 'the proxy')
    const pid = kernel().pid
    await store.stopKernel()
    expect(host.callsOf('KillProcess')).toEqual([[pid]])
    expect(kernel()).toMatchObject({ pid: 0, running: false })
    expect(proxyMode()).toBe('none')
    expect(useEnvStore().systemProxy).toBe(false)
    expect(useLogsStore().kernelLogs).toEqual([])
  })

  it('a KillProcess failure is thrown and the run state kept', async () => {
    core.adopt(779)
    kernel().pid = 779
    kernel().running = true
    host.answer('KillProcess', () => fail('operation not permitted'))
    await expect(useKernelApiStore().stopKernel()).rejects.toBe('operation not permitted')
    expect(kernel()).toMatchObject({ pid: 779, running: true })
  })
})

describe('updateKernelState', () => {
  it('re-attaches to a live core and reads the proxy back as pointing at it', async () => {
    core.adopt(900)
    kernel().pid = 900
    // The configuration the earlier run wrote.
    await generateConfigFile(useProfilesStore().profiles[0])
    gs.set('org.gnome.system.proxy mode', 'manual')
    gs.set('org.gnome.system.proxy.http host', '127.0.0.1')
    gs.set('org.gnome.system.proxy.http port', '20122')
    const store = useKernelApiStore()
    await store.updateKernelState()
    expect(kernel()).toMatchObject({ pid: 900, running: true })
    expect(store.statusLoading).toBe(false)
    expect(store.config.mode).toBe('rule')
    expect(useEnvStore().systemProxy).toBe(true)
  })

  it.each([
    ['a proxy left at our port', 'http', '20122', 'none'],
    ['a SOCKS-only proxy left at our port', 'socks', '20122', 'none'],
    ['someone else\'s proxy', 'http', '3128', 'manual'],
  ])('without a live core: %s ends as mode %s', async (_name, kind, port, mode) => {
    kernel().pid = 901 // dead
    gs.set('org.gnome.system.proxy mode', 'manual')
    gs.set(`org.gnome.system.proxy.${kind} host`, '127.0.0.1')
    gs.set(`org.gnome.system.proxy.${kind} port`, port)
    await useKernelApiStore().updateKernelState()
    expect(kernel()).toMatchObject({ pid: 0, running: false })
    expect(proxyMode()).toBe(mode)
    expect(host.callsOf('LogInfo').length).toBe(mode === 'none' ? 1 : 0)
  })

  it('starts the core when autoStartKernel is on', async () => {
    useAppSettingsStore().app.autoStartKernel = true
    await useKernelApiStore().updateKernelState()
    expect(host.callsOf('ExecBackground')).toHaveLength(1)
  })
})

describe('controller and ports', () => {
  it.each([
    [{ 'mixed-port': 20122, port: 8080, 'socks-port': 1080 }, { port: 20122, type: 'mixed' }],
    [{ 'mixed-port': 0, port: 8080, 'socks-port': 1080 }, { port: 8080, type: 'http' }],
    [{ 'mixed-port': 0, port: 0, 'socks-port': 1080 }, { port: 1080, type: 'socks' }],
    [{ 'mixed-port': 0, port: 0, 'socks-port': 0 }, undefined],
  ])('getProxyPort of %o', (ports, expected) => {
    const store = useKernelApiStore()
    Object.assign(store.config, ports)
    expect(store.getProxyPort()).toEqual(expected)
  })

  it('updateConfig "mode" patches the controller and nothing else', async () => {
    const store = useKernelApiStore()
    host.files.set(`${CORE_DIR}/config.json`, '{}')
    await store.updateConfig('mode', 'global')
    expect(controllerHits.filter((h) => h.method === 'PATCH').map((h) => h.url)).toEqual(['/configs'])
    expect(host.callsOf('ExecBackground')).toHaveLength(0)
  })

  it('updateConfig of a port restarts from the runtime profile with that port', async () => {
    const store = useKernelApiStore()
    core.startLines = [STARTED]
    await store.startKernel()
    await until(() => kernel().running === true && proxyMode() === 'manual', 'the start')
    await store.updateConfig('http', 8080)
    await until(() => store.config.port === 8080, 'the restarted core')
    const written = JSON.parse(host.files.get(`${CORE_DIR}/config.json`)!)
    // The fixed sections of branch "main" keep their own inbounds; the runtime profile has the new one.
    expect(written.inbounds.some((i: { type: string }) => i.type === 'mixed')).toBe(true)
    expect(core.alive()).toHaveLength(1)
  })

  it('getKernelFileName', () => {
    expect([getKernelFileName(false, 'windows'), getKernelFileName(true, 'windows'), getKernelFileName(false, 'linux')]).toEqual([
      'sing-box.exe',
      'sing-box-latest.exe',
      'sing-box',
    ])
  })
})

it('a failed controller read after the start leaves the proxy alone', async () => {
  server.removeAllListeners('request')
  server.on('request', (_req, res) => res.writeHead(401).end('{"message":"wrong secret"}'))
  core.startLines = [STARTED]
  await useKernelApiStore().startKernel()
  await until(() => kernel().running === true, 'the start')
  await new Promise((r) => setTimeout(r, 50))
  expect(proxyMode()).toBe('none')
  expect(ok).toBeDefined()
})
