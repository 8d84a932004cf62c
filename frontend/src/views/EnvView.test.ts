import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { EnvResult } from '@/types/host'

const ENV: EnvResult = {
  appName: 'Tolvex',
  basePath: '/opt/tolvex',
  os: 'linux',
  arch: 'amd64',
  x64Level: 3,
  version: 'v1.1',
  devMode: false,
}

interface Receiver {
  __tolvex?: { receive: (batch: unknown) => void }
  webkit?: unknown
}
const win = window as unknown as Receiver

/**
 * A desktop host behind the WebKit message handler: answers calls through the
 * handler's promise and sends events the way the real host does, by calling
 * window.__tolvex.receive with a batch.
 */
function installFakeHost(answers: Record<string, (args: unknown[]) => unknown>) {
  const logged: string[] = []
  const ops: string[] = []
  win.webkit = {
    messageHandlers: {
      tolvex: {
        postMessage(text: string) {
          const m = JSON.parse(text)
          if (m.t !== 'call') return Promise.resolve('')
          ops.push(m.op)
          if (m.op === 'LogInfo') logged.push(m.args[0])
          const answer = answers[m.op]
          try {
            const v = answer ? answer(m.args) : null
            return Promise.resolve(JSON.stringify({ t: 'ret', id: m.id, ok: true, v }))
          } catch (e) {
            return Promise.resolve(JSON.stringify({ t: 'ret', id: m.id, ok: false, err: (e as Error).message }))
          }
        },
      },
    },
  }
  const emit = (name: string, ...data: unknown[]) => win.__tolvex!.receive([{ t: 'ev', name, data }])
  return { logged, ops, emit }
}

let wrapper: VueWrapper | null = null

async function mountScreen() {
  // A fresh bridge module per test, so it picks up this test's fake host.
  const { default: EnvView } = await import('./EnvView.vue')
  wrapper = mount(EnvView)
  await flushPromises()
  return wrapper
}

const text = (w: VueWrapper, id: string) => w.find(`[data-testid="${id}"]`).text()

beforeEach(() => {
  vi.resetModules()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  delete win.webkit
  delete win.__tolvex
})

describe('EnvView', () => {
  it('shows the environment and then reports that the interface is ready', async () => {
    const host = installFakeHost({ GetEnv: () => ENV })
    const w = await mountScreen()
    expect(text(w, 'env-appName')).toBe('Tolvex')
    expect(text(w, 'env-version')).toBe('v1.1')
    expect(text(w, 'env-os')).toBe('linux')
    expect(text(w, 'env-arch')).toBe('amd64')
    expect(text(w, 'env-x64Level')).toBe('3')
    expect(text(w, 'env-basePath')).toBe('/opt/tolvex')
    expect(w.find('[data-testid="bridge-error"]').exists()).toBe(false)
    expect(host.ops).toEqual(['GetEnv', 'LogInfo'])
    expect(host.logged).toEqual(['interface ready: Tolvex'])
  })

  it('listens for launchArgs before it asks for anything', async () => {
    // The host hands over a second launch while the first call is in flight.
    const host = installFakeHost({
      GetEnv: () => {
        host.emit('launchArgs', ['tolvex://import-remote-profile?url=x#Home'])
        return ENV
      },
    })
    const w = await mountScreen()
    expect(w.findAll('[data-testid="launch-args"] li').map((li) => li.text())).toEqual([
      'tolvex://import-remote-profile?url=x#Home',
    ])
  })

  it('shows launch arguments when they arrive and logs them', async () => {
    const host = installFakeHost({ GetEnv: () => ENV })
    const w = await mountScreen()
    expect(w.find('[data-testid="launch-args"]').exists()).toBe(false)
    host.emit('launchArgs', ['--dev', 'a b'])
    await flushPromises()
    expect(w.findAll('[data-testid="launch-args"] li').map((li) => li.text())).toEqual(['--dev', 'a b'])
    host.emit('launchArgs', [])
    await flushPromises()
    expect(text(w, 'launch-args')).toBe('no arguments')
    expect(host.logged).toEqual(['interface ready: Tolvex', 'launchArgs: ["--dev","a b"]', 'launchArgs: []'])
  })

  it('shows the error text when GetEnv fails and does not report ready', async () => {
    const host = installFakeHost({
      GetEnv: () => {
        throw new Error('environment not ready')
      },
    })
    const w = await mountScreen()
    expect(text(w, 'bridge-error')).toBe('environment not ready')
    expect(w.find('[data-testid="env-appName"]').exists()).toBe(false)
    expect(host.logged).toEqual([])
  })

  it('stops listening when it goes away', async () => {
    const host = installFakeHost({ GetEnv: () => ENV })
    const w = await mountScreen()
    w.unmount()
    wrapper = null
    host.emit('launchArgs', ['late'])
    await flushPromises()
    expect(host.logged).toEqual(['interface ready: Tolvex'])
  })
})

describe('bridge globals', () => {
  it('publishes the receiver and the test handle when the module loads', async () => {
    const host = installFakeHost({ IsDevMode: () => true })
    const bridge = await import('@/bridge')
    const handle = (window as unknown as { tolvexBridge: Record<string, unknown> }).tolvexBridge
    expect(Object.keys(handle).sort()).toEqual(['EventsEmit', 'EventsOff', 'EventsOn', 'call'])
    expect(handle.call).toBe(bridge.call)
    expect(await bridge.call('IsDevMode')).toBe(true)
    const seen = vi.fn()
    bridge.EventsOn('onBeforeExitApp', seen)
    host.emit('onBeforeExitApp')
    expect(seen).toHaveBeenCalledTimes(1)
  })
})
