// The tray feed against the fake host: the menu sent, the icon chosen, the
// events registered, and the exit sequence.
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useAppSettingsStore } from '../stores/appSettings'
import { useEnvStore } from '../stores/env'
import { useKernelApiStore } from '../stores/kernelApi'
import { installFakeHost, ok, type FakeHost } from '../test/fakeHost'
import type { MenuItem } from '../types'
import { resetFeedbackServices, setFeedbackServices } from './feedback'
import { exitApp, trayIconPath, updateTrayMenus } from './trayFeed'

let host: FakeHost

beforeEach(async () => {
  setActivePinia(createPinia())
  host = installFakeHost()
  for (const op of ['UpdateTray', 'UpdateTrayMenus', 'ExitApp', 'RestartApp', 'ShowMainWindow']) host.answer(op, () => null)
  host.answer('Exec', () => ok(''))
  host.files.set('data/.cache/imgs/tray_normal_light.ico', 'ICO')
  await useEnvStore().setupEnv()
  useAppSettingsStore().app.lang = 'en'
})
afterEach(() => {
  vi.useRealTimers()
  resetFeedbackServices()
})

const lastMenus = () => host.callsOf('UpdateTrayMenus').at(-1)![0] as MenuItem[]
const events = (items: MenuItem[]): string[] => items.flatMap((i) => [...(i.event ? [i.event] : []), ...events(i.children ?? [])])

describe('updateTrayMenus', () => {
  it('sends the icon, title, tooltip and menu once for a burst of calls', async () => {
    vi.useFakeTimers()
    const done = Promise.all([updateTrayMenus(), updateTrayMenus(), updateTrayMenus()])
    await vi.advanceTimersByTimeAsync(500)
    await done
    expect(host.callsOf('UpdateTray')).toEqual([
      [{ icon: 'data/.cache/icons/tray_normal_light.ico', title: 'Tolvex', tooltip: 'Tolvex v1.1' }],
    ])
    // The icon is put where the path points.
    expect(host.files.get('data/.cache/icons/tray_normal_light.ico')).toBe('ICO')
    const menus = lastMenus()
    expect(menus.map((m) => [m.type, m.text, m.tooltip, m.hidden])).toEqual([
      ['item', 'Show Main Window', '', false],
      ['separator', '', '', false],
      ['item', 'General', '', false],
      ['separator', '', '', false],
      ['item', 'Restart', 'Close and reopen the application', false],
      ['item', 'Exit', 'Turn the VPN off and close the application', false],
    ])
    expect(menus[2].children![0].children!.map((m) => m.checked)).toEqual([false, true])
  })

  it('two updates leave exactly one set of menu events subscribed', async () => {
    await updateTrayMenus()
    const first = events(lastMenus())
    await updateTrayMenus()
    const second = events(lastMenus())
    expect(second).toHaveLength(first.length)
    expect(second.some((e) => first.includes(e))).toBe(false)
    // A click on an old event does nothing; the new one works.
    host.emit(first.at(-2)!) // old "Restart"
    host.emit(second.at(-2)!)
    await new Promise((r) => setTimeout(r, 20))
    expect(host.callsOf('RestartApp')).toHaveLength(1)
  })

  it('a later build never loses to an earlier one that is still being sent', async () => {
    // The first build's UpdateTray hangs until released; the second is asked for meanwhile.
    let release!: () => void
    const held = new Promise<void>((r) => (release = r))
    let sending = 0
    let overlapped = false
    host.answer('UpdateTray', async () => {
      if (++sending > 1) overlapped = true
      if (host.callsOf('UpdateTray').length === 1) await held
      sending--
      return null
    })
    const first = updateTrayMenus()
    await vi.waitFor(() => expect(host.callsOf('UpdateTray')).toHaveLength(1))
    useAppSettingsStore().app.lang = 'ru'
    const second = updateTrayMenus()
    await new Promise((r) => setTimeout(r, 600))
    release()
    await Promise.all([first, second])
    expect(overlapped).toBe(false)
    expect(host.callsOf('UpdateTrayMenus')).toHaveLength(2)
    expect(lastMenus()[2].children![0].children!.map((m) => m.checked)).toEqual([true, false])
  })

  it('switching the language from the tray re-sends the menu in that language', async () => {
    host.answer('Writefile', () => ok())
    await updateTrayMenus()
    const ru = lastMenus()[2].children![0].children![0]
    host.emit(ru.event!)
    await new Promise((r) => setTimeout(r, 20))
    expect(useAppSettingsStore().app.lang).toBe('ru')
    await updateTrayMenus()
    const langs = lastMenus()[2].children![0].children!
    expect(langs.map((m) => m.checked)).toEqual([true, false])
    expect(lastMenus()[5].text).not.toBe('Exit')
  })

  it('hides the first item and separator on Windows', async () => {
    host.answer('GetEnv', () => ({ appName: 'Tolvex.exe', basePath: 'C:\\T', os: 'windows', arch: 'amd64', x64Level: 3 }))
    await useEnvStore().setupEnv()
    await updateTrayMenus()
    expect(lastMenus().slice(0, 2).map((m) => m.hidden)).toEqual([true, true])
  })
})

it.each([
  [false, false, false, 'tray_normal_light'],
  [true, true, true, 'tray_tun_light'],
  [true, false, true, 'tray_proxy_light'],
  [true, false, false, 'tray_normal_light'],
])('running %s, TUN %s, system proxy %s: %s', (running, tun, proxy, icon) => {
  useAppSettingsStore().app.kernel.running = running
  useKernelApiStore().config.tun.enable = tun
  useEnvStore().systemProxy = proxy
  expect(trayIconPath()).toBe(`data/.cache/icons/${icon}.ico`)
})

describe('exitApp', () => {
  it('stops a running core, runs the shutdown hook and exits', async () => {
    const order: string[] = []
    host.answer('ProcessInfo', () => ok('sing-box'))
    host.answer('KillProcess', () => (order.push('kill'), ok()))
    host.answer('ExitApp', () => void order.push('exit'))
    setFeedbackServices({ shutdown: async () => void order.push('hook') })
    useAppSettingsStore().app.kernel.pid = 42
    useAppSettingsStore().app.kernel.running = true
    await exitApp()
    expect(order).toEqual(['kill', 'hook', 'exit'])
  })

  it('a hook still running after 5 s asks; cancelling keeps the program open', async () => {
    vi.useFakeTimers()
    const asked: string[] = []
    let destroyed = false
    setFeedbackServices({
      shutdown: () => new Promise(() => {}),
      confirm: async (title, text) => (asked.push(title, text), false),
      message: () => ({ update() {}, destroy: () => void (destroyed = true) }),
    })
    void exitApp()
    await vi.advanceTimersByTimeAsync(5000)
    expect(asked).toEqual(['Tips', 'titlebar.timeout'])
    expect(destroyed).toBe(true)
    expect(host.callsOf('ExitApp')).toHaveLength(0)
  })

  it('a failing hook turns the waiting message into the error and stays', async () => {
    const updates: string[] = []
    setFeedbackServices({
      shutdown: async () => {
        throw 'plugin X : broken'
      },
      message: () => ({ update: (_t, text) => void updates.push(text), destroy() {} }),
    })
    await exitApp()
    expect(updates).toEqual(['plugin X : broken'])
    expect(host.callsOf('ExitApp')).toHaveLength(0)
  })
})
