import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import UpdatePopup from '../components/UpdatePopup.vue'
import { i18n, setLocale } from '../lang'
import { fail, installFakeHost, ok, type FakeHost } from '../test/fakeHost'
import { resetTelemetry, setTelemetry } from './telemetry'
import { toastState } from './toast'
import { createUpdateFlow, UPDATE_EXIT_DELAY_MS } from './update'

const URL_12 = 'https://files.example/Tolvex_Setup_1.2.exe'
const OFFER = { version: '1.2', platform: 'windows', url: URL_12 }

let host: FakeHost
let reports: Array<[string, unknown, Record<string, unknown> | undefined, Record<string, unknown> | undefined]>
let connection: { connected: boolean; disconnects: number; order: string[] }

function flow() {
  return createUpdateFlow({
    connected: () => connection.connected,
    disconnect: async () => {
      connection.disconnects++
      connection.order.push('disconnect')
      connection.connected = false
    },
  })
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'log').mockImplementation(() => {})
  host = installFakeHost()
  connection = { connected: false, disconnects: 0, order: [] }
  host.answer('ExitApp', () => void connection.order.push('exit'))
  reports = []
  setTelemetry({
    trackUpdateError: (stage, error, context, system) => void reports.push([stage, error, context, system]),
    appVersion: () => '1.1',
    getSystemInfo: () => ({ appVersion: '1.1', osVersion: 'linux' }),
  })
  setLocale('en')
})

afterEach(() => {
  resetTelemetry()
  vi.advanceTimersByTime(60000)
  vi.useRealTimers()
  vi.restoreAllMocks()
  setLocale('ru')
  document.body.innerHTML = ''
})

describe('update check', () => {
  it.each([
    ['a newer version opens the popup', () => OFFER, true, '1.2'],
    ['no newer version: nothing', () => null, false, ''],
    ['a record without a version: nothing', () => ({ version: '', url: URL_12 }), false, ''],
  ])('%s', async (_what, answer, opens, version) => {
    host.answer('CheckForUpdates', answer)
    const f = flow()
    await f.check()
    expect(f.state).toMatchObject({ popupOpen: opens, version, checking: false })
    expect(reports).toEqual([])
  })

  it('a failed check shows nothing and reports "check"', async () => {
    host.answer('CheckForUpdates', () => {
      throw new Error('сервер вернул статус 502')
    })
    const f = flow()
    await f.check()
    expect(f.state).toMatchObject({ popupOpen: false, checking: false })
    expect(toastState.isVisible).toBe(false)
    expect(reports).toEqual([
      [
        'check',
        'сервер вернул статус 502',
        { currentVersion: '1.1', updateChannel: 'stable', updateSource: 'api' },
        { appVersion: '1.1', osVersion: 'linux' },
      ],
    ])
  })

  it('a check while one runs does nothing', async () => {
    let answer: (v: unknown) => void = () => {}
    host.answer('CheckForUpdates', () => new Promise((r) => (answer = r)))
    const f = flow()
    const first = f.check()
    await flushPromises()
    expect(f.state.checking).toBe(true)
    await f.check()
    answer(OFFER)
    await first
    expect(host.callsOf('CheckForUpdates')).toHaveLength(1)
    expect(f.state.checking).toBe(false)
  })
})

describe('installation', () => {
  async function offered() {
    host.answer('CheckForUpdates', () => OFFER)
    const f = flow()
    await f.check()
    return f
  }

  it.each([
    ['not connected: ExitApp after 3000 ms', false, ['exit']],
    ['connected: disconnect first, then ExitApp', true, ['disconnect', 'exit']],
  ])('a started installation: the toast, the popup closes; %s', async (_what, connected, order) => {
    const f = await offered()
    host.answer('DownloadAndInstallUpdate', () => ok('Обновление успешно запущено'))
    connection.connected = connected
    await f.install()
    expect(host.callsOf('DownloadAndInstallUpdate')).toEqual([[URL_12]])
    expect(toastState).toMatchObject({
      isVisible: true,
      type: 'success',
      message: 'Update has been started. The application will restart automatically.',
    })
    expect(f.state.popupOpen).toBe(false)
    await vi.advanceTimersByTimeAsync(UPDATE_EXIT_DELAY_MS - 1)
    expect(connection.order).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(connection.order).toEqual(order)
    expect(reports).toEqual([])
  })

  const install = { currentVersion: '1.1', targetVersion: '1.2' }
  it.each([
    ['the second check has no link', () => ({ version: '1.2' }), null, 'Update information not available', install],
    ['the second check finds nothing', () => null, null, 'Update information not available', install],
    [
      'the host refuses with its text',
      () => OFFER,
      () => fail('code signature not verified: the file is not signed'),
      'code signature not verified: the file is not signed',
      { ...install, updateSource: URL_12 },
    ],
    ['the host refuses without a text', () => OFFER, () => fail(''), 'Update Failed', { ...install, updateSource: URL_12 }],
    [
      'the install call fails',
      () => OFFER,
      () => {
        throw new Error('Ошибка запуска BAT-файла: exec: "cmd": executable file not found')
      },
      'Ошибка запуска BAT-файла: exec: "cmd": executable file not found',
      install,
    ],
    [
      'the second check fails',
      () => {
        throw new Error('timeout')
      },
      null,
      'timeout',
      install,
    ],
  ])('%s: an error toast, an "install" report, the program stays', async (_what, second, answer, shown, context) => {
    const f = await offered()
    host.answer('CheckForUpdates', second)
    if (answer) host.answer('DownloadAndInstallUpdate', answer)
    await f.install()
    expect(toastState).toMatchObject({ isVisible: true, type: 'error', message: shown })
    expect(f.state.error).toBe(shown)
    expect(reports.map(([stage, , ctx]) => [stage, ctx])).toEqual([['install', context]])
    await vi.advanceTimersByTimeAsync(UPDATE_EXIT_DELAY_MS * 2)
    expect(connection.order).toEqual([])
    if (!answer) expect(host.callsOf('DownloadAndInstallUpdate')).toEqual([])
  })
})

describe('update popup', () => {
  it('Later closes; Update Now disables both buttons for good and shows the spinner', async () => {
    const w = mount(UpdatePopup, { props: { open: true, version: '1.2' }, global: { plugins: [i18n] }, attachTo: document.body })
    const q = (id: string) => document.querySelector<HTMLButtonElement>(`[data-testid="${id}"]`)!
    expect(q('update-version').textContent).toBe('Version 1.2 is now available')
    q('update-later').click()
    expect(w.emitted('update:open')).toEqual([[false]])
    q('update-now').click()
    await flushPromises()
    expect(w.emitted('install')).toHaveLength(1)
    expect([q('update-later').disabled, q('update-now').disabled]).toEqual([true, true])
    expect(q('update-spinner')).not.toBeNull()
    expect(q('update-now').textContent!.trim()).toBe('')
    // A click on the mask still closes it.
    document.querySelector<HTMLElement>('.modal-mask')!.click()
    expect(w.emitted('update:open')).toEqual([[false], [false]])
    w.unmount()
  })
})
