import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { parse, stringify } from 'yaml'
import { resetFeedbackServices, setFeedbackServices } from '../kernel/feedback'
import { currentLanguage, setLocale } from '../lang'
import { fail, installFakeHost, ok, type FakeHost } from '../test/fakeHost'
import { defaultSettings, setTrayRefresh, SETTINGS_PATH, useAppSettingsStore } from './appSettings'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'

let host: FakeHost
let systemLanguage = 'en-US'

beforeEach(() => {
  vi.useFakeTimers()
  host = installFakeHost()
  setActivePinia(createPinia())
  systemLanguage = 'en-US'
  vi.spyOn(navigator, 'language', 'get').mockImplementation(() => systemLanguage)
})
afterEach(() => {
  resetFeedbackServices()
  vi.useRealTimers()
  setTrayRefresh(() => {})
  setLocale('ru')
})

const writes = () => host.callsOf('Writefile').filter((c) => c[0] === SETTINGS_PATH).map((c) => parse(c[1] as string))

async function load(fileText?: string) {
  if (fileText !== undefined) host.files.set(SETTINGS_PATH, fileText)
  const store = useAppSettingsStore()
  await store.setupAppSettings()
  return store
}

describe('load', () => {
  it('a file with only lang loads every other key at its default and writes nothing', async () => {
    const store = await load('lang: en\n')
    await vi.advanceTimersByTimeAsync(5000)
    expect(store.app).toEqual({ ...defaultSettings(), lang: 'en' })
    expect(writes()).toEqual([])
    expect(currentLanguage()).toBe('en')
  })

  it('a kernel record in the file replaces the whole default record', async () => {
    const store = await load(stringify({ lang: 'ru', kernel: { pid: 42, running: true } }))
    expect(store.app.kernel).toEqual({ pid: 42, running: true })
    expect('branch' in store.app.kernel).toBe(false)
  })

  it('"latest" becomes "alpha" and is written back after the quiet delay', async () => {
    const store = await load(stringify({ lang: 'ru', kernel: { branch: 'latest' } }))
    expect(store.app.kernel.branch).toBe('alpha')
    await vi.advanceTimersByTimeAsync(1499)
    expect(writes()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(writes().map((w) => w.kernel)).toEqual([{ branch: 'alpha' }])
  })

  it.each([
    ['no file', undefined, 'ru-RU', 'ru'],
    ['an empty file', '  \n', 'de-DE', 'en'],
  ])('%s: the defaults are written at once, the detected language in a second write', async (_name, text, system, lang) => {
    systemLanguage = system
    const store = await load(text)
    expect(writes()).toEqual([defaultSettings()])
    await vi.advanceTimersByTimeAsync(1500)
    expect(writes()).toEqual([defaultSettings(), { ...defaultSettings(), lang }])
    expect(store.app.lang).toBe(lang)
  })

  it('a failed read counts as no file', async () => {
    host.answer('Readfile', () => fail('open data/user.yaml: permission denied'))
    await load()
    expect(writes()).toEqual([defaultSettings()])
  })

  it('keys the program does not know stay, written after the known ones', async () => {
    const store = await load('extra: 1\nlang: en\n')
    store.app.theme = 'dark'
    await vi.advanceTimersByTimeAsync(1500)
    const text = host.files.get(SETTINGS_PATH)!
    expect(Object.keys(parse(text)).slice(-2)).toEqual(['pages', 'extra'])
    expect(Object.keys(parse(text))[0]).toBe('lang')
  })
})

describe('a settings file that is not a settings record', () => {
  it.each([
    ['broken YAML', 'lang: en\ntheme: [dark\n'],
    ['a plain text', 'just some words'],
  ])('%s is kept as user.yaml.bad, then overwritten with the defaults', async (_name, text) => {
    const store = await load(text)
    expect(host.files.get(SETTINGS_PATH + '.bad')).toBe(text)
    expect(host.callsOf('LogWarning')).toHaveLength(1)
    expect(host.callsOf('LogWarning')[0][0]).toContain('kept as data/user.yaml.bad')
    expect(store.app).toEqual({ ...defaultSettings(), lang: 'en' })
    expect(host.files.get(SETTINGS_PATH)).toBe(text)
    await vi.advanceTimersByTimeAsync(1500)
    expect(writes()).toEqual([{ ...defaultSettings(), lang: 'en' }])
  })

  it('that cannot be copied aside is told once, stays until a change, and the changes are saved', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const shown: string[] = []
    setFeedbackServices({ message: (type, text) => (shown.push(`${type} ${text}`), { update() {}, destroy() {} }) })
    host.answer('Copyfile', () => fail('disk full'))
    const store = await load('theme: [dark\n')
    await vi.advanceTimersByTimeAsync(5000)
    expect(host.files.get(SETTINGS_PATH)).toBe('theme: [dark\n')
    await store.setLanguage('ru')
    store.app.theme = 'dark'
    await vi.advanceTimersByTimeAsync(1500)
    expect(parse(host.files.get(SETTINGS_PATH)!)).toMatchObject({ lang: 'ru', theme: 'dark' })
    expect(shown).toEqual(['error settings.notKept'])
  })
})

describe('save', () => {
  it('two changes a second apart give one write, 1500 ms after the second', async () => {
    const store = await load('lang: en\n')
    store.app.theme = 'dark'
    await vi.advanceTimersByTimeAsync(1000)
    store.app.color = 'green'
    await vi.advanceTimersByTimeAsync(1499)
    expect(writes()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(writes()).toMatchObject([{ theme: 'dark', color: 'green' }])
  })

  it('a change undone before the delay writes nothing', async () => {
    const store = await load('lang: en\n')
    store.app.startupDelay = 5
    await vi.advanceTimersByTimeAsync(500)
    store.app.startupDelay = 30
    await vi.advanceTimersByTimeAsync(5000)
    expect(writes()).toEqual([])
  })

  it('a failed write keeps the settings in memory and is tried again on the next change', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const store = await load('lang: en\n')
    host.answer('Writefile', () => fail('disk full'))
    store.app.theme = 'dark'
    await vi.advanceTimersByTimeAsync(1500)
    expect(store.app.theme).toBe('dark')
    host.answer('Writefile', (path: string, content: string) => {
      host.files.set(path, content)
      return ok()
    })
    store.app.color = 'red'
    await vi.advanceTimersByTimeAsync(1500)
    expect(parse(host.files.get(SETTINGS_PATH)!)).toMatchObject({ theme: 'dark', color: 'red' })
  })

  it('the start does not wait for the first write, and later writes wait for the earlier ones', async () => {
    let finishFirst = () => {}
    host.answer('Writefile', (path: string, content: string) => {
      const first = host.callsOf('Writefile').length === 1
      return new Promise((resolve) => {
        const done = () => {
          host.files.set(path, content)
          resolve(ok())
        }
        if (first) finishFirst = done
        else done()
      })
    })
    systemLanguage = 'en-US'
    const store = await load()
    expect(writes()).toHaveLength(1)
    const second = store.setLanguage('ru')
    await vi.advanceTimersByTimeAsync(100)
    expect(writes()).toHaveLength(1)
    finishFirst()
    await second
    expect(writes().map((w) => w.lang)).toEqual([null, 'ru'])
    expect(parse(host.files.get(SETTINGS_PATH)!).lang).toBe('ru')
  })

  it('setLanguage writes at once, and only when the text changed', async () => {
    const store = await load('lang: en\n')
    await store.setLanguage('ru')
    expect(writes()).toMatchObject([{ lang: 'ru' }])
    expect(currentLanguage()).toBe('ru')
    await store.setLanguage('ru')
    await vi.advanceTimersByTimeAsync(5000)
    expect(writes()).toHaveLength(1)
  })
})

describe('apply', () => {
  it('sets theme, accent colours and font on the page', async () => {
    const store = await load(stringify({ lang: 'en', theme: 'dark', color: 'pink', 'font-family': 'serif' }))
    await nextTick()
    expect(store.themeMode).toBe('dark')
    expect(document.body.getAttribute('theme-mode')).toBe('dark')
    expect(document.documentElement.style.getPropertyValue('--primary-color')).toBe('pink')
    expect(document.documentElement.style.getPropertyValue('--secondary-color')).toBe('#f1768b')
    expect(document.body.style.fontFamily).toBe('serif')
    store.app.color = 'no-such-colour'
    await nextTick()
    expect(document.documentElement.style.getPropertyValue('--primary-color')).toBe('rgb(0, 89, 214)')
  })

  it("the page's stylesheet starts with the default font, so applying the defaults changes no font", () => {
    const mainCss = readFileSync(resolve(__dirname, '../styles/main.css'), 'utf8')
    const root = /:root \{[^}]*?\n  font-family: ([^;]+);/.exec(mainCss)?.[1]
    expect(root).toBe(defaultSettings()['font-family'])
  })

  it('a colour named like a member of every object is the default colour, not a crash', async () => {
    const store = await load('color: constructor\n')
    expect(store.app.color).toBe('constructor')
    expect(document.documentElement.style.getPropertyValue('--primary-color')).toBe('rgb(0, 89, 214)')
  })

  it('"auto" follows the system colour scheme', async () => {
    let dark = true
    const listeners: ((e: { matches: boolean }) => void)[] = []
    vi.stubGlobal('matchMedia', () => ({
      get matches() {
        return dark
      },
      addEventListener: (_: string, cb: (e: { matches: boolean }) => void) => listeners.push(cb),
    }))
    const store = await load('lang: en\n')
    expect(store.themeMode).toBe('dark')
    dark = false
    for (const cb of listeners) cb({ matches: false })
    expect(store.themeMode).toBe('light')
    vi.unstubAllGlobals()
  })

  it('asks for a tray refresh on the settings the tray shows, and only those', async () => {
    const refresh = vi.fn()
    setTrayRefresh(refresh)
    const store = await load('lang: en\n')
    await nextTick()
    refresh.mockClear()
    store.app.kernel.running = true
    await nextTick()
    store.app.width = 500
    store.app.startupDelay = 1
    await nextTick()
    store.app.lang = 'ru'
    await nextTick()
    expect(refresh).toHaveBeenCalledTimes(2)
  })

  it('follows the window size 1000 ms after the last resize, unless maximised', async () => {
    host.answer('WindowIsMinimised', () => false)
    let maximised = false
    host.answer('WindowIsMaximised', () => maximised)
    const store = await load('lang: en\n')
    Object.defineProperty(document.documentElement, 'clientWidth', { configurable: true, get: () => 360 })
    Object.defineProperty(document.documentElement, 'clientHeight', { configurable: true, get: () => 640 })
    window.dispatchEvent(new Event('resize'))
    await vi.advanceTimersByTimeAsync(999)
    expect(store.app.width).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect([store.app.width, store.app.height]).toEqual([360, 640])
    maximised = true
    Object.defineProperty(document.documentElement, 'clientWidth', { configurable: true, get: () => 1920 })
    window.dispatchEvent(new Event('resize'))
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.app.width).toBe(360)
  })
})
