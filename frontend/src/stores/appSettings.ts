// The interface's settings ("data/user.yaml"): loaded first at start, laid over
// the defaults, applied to the page, saved after a quiet delay.
import { defineStore } from 'pinia'
import { parse as parseYAML } from 'yaml'
import { ref, toRaw, watch } from 'vue'
import { Copyfile, LogWarning, Readfile, WindowIsMaximised, WindowIsMinimised, WindowSetSystemDefaultTheme, Writefile } from '../api'
import { detectLanguage, setLocale } from '../lang'
import { buildSettings } from '../settings'
import { showMessage } from '../kernel/feedback'
import { errorText } from '../utils/errors'
import { debounce, isPlainRecord } from '../utils/helpers'
import { DEFAULT_USER_AGENT } from '../utils/constants'
import { stringifyNoFolding } from '../utils/yaml'

export const SETTINGS_PATH = 'data/user.yaml'
export const SAVE_DELAY_MS = 1500
// How long the notice about a broken settings file that could not be kept stays up.
const BROKEN_FILE_NOTICE_MS = 15000
export const RESIZE_DELAY_MS = 1000

export type ThemeMode = 'light' | 'dark'
export type ListView = 'grid' | 'list'

export interface KernelSettings {
  branch?: 'main' | 'alpha' | string
  profile?: string
  pid?: number
  running?: boolean
  autoClose?: boolean
  unAvailable?: boolean
  sortByDelay?: boolean
  cardMode?: boolean
  testUrl?: string
  [key: string]: unknown
}

export interface AppSettings {
  lang: string | null
  theme: 'auto' | 'light' | 'dark'
  color: string
  'font-family': string
  profilesView: ListView
  subscribesView: ListView
  rulesetsView: ListView
  pluginsView: ListView
  scheduledtasksView: ListView
  windowStartState: number
  webviewGpuPolicy: number
  width: number
  height: number
  exitOnClose: boolean
  closeKernelOnExit: boolean
  autoSetSystemProxy: boolean
  autoStartKernel: boolean
  userAgent: string
  startupDelay: number
  connections: { visibility: Record<string, boolean>; order: string[] }
  kernel: KernelSettings
  pluginSettings: Record<string, Record<string, unknown>>
  githubApiToken: string
  multipleInstance: boolean
  addPluginToMenu: boolean
  rollingRelease: boolean
  pages: string[]
  [key: string]: unknown
}

const CONNECTION_COLUMNS = [
  'metadata.type',
  'metadata.process',
  'metadata.processPath',
  'metadata.host',
  'metadata.sniffHost',
  'metadata.sourceIP',
  'metadata.remoteDestination',
  'rule',
  'chains',
  'up',
  'down',
  'upload',
  'download',
  'start',
]
const HIDDEN_COLUMNS = new Set([
  'metadata.process',
  'metadata.processPath',
  'metadata.sniffHost',
  'metadata.sourceIP',
  'metadata.remoteDestination',
])

/** A fresh record of the defaults, keys in file order. */
export function defaultSettings(): AppSettings {
  return {
    lang: null,
    theme: 'auto',
    color: 'default',
    'font-family': 'system-ui, "Microsoft YaHei UI", "Source Han Sans CN", "Twemoji Mozilla", sans-serif',
    profilesView: 'grid',
    subscribesView: 'grid',
    rulesetsView: 'grid',
    pluginsView: 'grid',
    scheduledtasksView: 'grid',
    windowStartState: 0,
    webviewGpuPolicy: 1,
    width: 0,
    height: 0,
    exitOnClose: true,
    closeKernelOnExit: true,
    autoSetSystemProxy: true,
    autoStartKernel: false,
    userAgent: DEFAULT_USER_AGENT,
    startupDelay: 30,
    connections: {
      visibility: Object.fromEntries(CONNECTION_COLUMNS.map((c) => [c, !HIDDEN_COLUMNS.has(c)])),
      order: [...CONNECTION_COLUMNS],
    },
    kernel: {
      branch: 'main',
      profile: '',
      pid: 0,
      running: false,
      autoClose: true,
      unAvailable: true,
      sortByDelay: false,
      cardMode: true,
      testUrl: buildSettings().connectivityCheckUrl,
    },
    pluginSettings: {},
    githubApiToken: '',
    multipleInstance: false,
    addPluginToMenu: false,
    rollingRelease: true,
    pages: ['Overview', 'UpdateKey', 'VPNnotWork', 'Support', 'Policy', 'Rules'],
  }
}

export const ACCENT_COLORS: Record<string, [primary: string, secondary: string]> = {
  default: ['rgb(0, 89, 214)', 'rgb(5, 62, 142)'],
  orange: ['orange', '#ab7207'],
  pink: ['pink', '#f1768b'],
  red: ['red', '#9e0404'],
  skyblue: ['skyblue', '#0ca4e2'],
  green: ['green', '#025f02'],
  purple: ['purple', '#6a0f9c'],
}

// The tray feed installs its rebuild here; until then a change has no tray to refresh.
let trayRefresh: () => unknown = () => {}

export function setTrayRefresh(refresh: () => unknown): void {
  trayRefresh = refresh
}

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches
}

async function windowIsNormal(): Promise<boolean> {
  try {
    const [minimised, maximised] = await Promise.all([WindowIsMinimised(), WindowIsMaximised()])
    return !minimised && !maximised
  } catch {
    // A host without these window queries: a hidden page is the best sign of a minimised window.
    return document.visibilityState !== 'hidden'
  }
}

export const useAppSettingsStore = defineStore('app-settings', () => {
  const app = ref<AppSettings>(defaultSettings())
  const themeMode = ref<ThemeMode>('light')

  let loading = false
  // The text last written. A start that loads a file keeps a copy of the record and makes its
  // YAML text only when a save first compares with it: the text takes tens of milliseconds in a
  // freshly started page, on the way to the main screen.
  let lastWritten = ''
  let lastWrittenRecord: AppSettings | undefined

  function lastWrittenText(): string {
    if (lastWrittenRecord) {
      lastWritten = stringifyNoFolding(lastWrittenRecord)
      lastWrittenRecord = undefined
    }
    return lastWritten
  }

  /** The record as it stands now counts as the file's content. */
  function rememberAsWritten(): void {
    lastWrittenRecord = structuredClone(toRaw(app.value))
  }

  // Writes go to the host one after the other, so the file always ends with the newest text.
  let lastWrite: Promise<void> = Promise.resolve()

  function write(text: string): Promise<void> {
    // Counted as written from the start, so a change seen while the write is under way
    // compares with what is being written; a failure puts the old text back.
    const before = lastWrittenText()
    lastWritten = text
    lastWrite = lastWrite.then(async () => {
      try {
        await Writefile(SETTINGS_PATH, text)
      } catch (e) {
        if (lastWritten === text) lastWritten = before
        // Not the user's concern: the settings in memory stay in force.
        console.warn(`cannot save ${SETTINGS_PATH}:`, e)
      }
    })
    return lastWrite
  }

  /** Writes the record when its text differs from the last written one. */
  function saveIfChanged(): Promise<void> | undefined {
    const text = stringifyNoFolding(app.value)
    return text === lastWrittenText() ? undefined : write(text)
  }

  // The text is made when the quiet delay ends: a change undone before then writes nothing.
  const saveLater = debounce(saveIfChanged, SAVE_DELAY_MS)

  function applySettings(): void {
    const a = app.value
    if (a.lang) setLocale(a.lang)
    themeMode.value = a.theme === 'auto' ? (systemPrefersDark() ? 'dark' : 'light') : a.theme === 'dark' ? 'dark' : 'light'
    // Own keys only: a file's "color: constructor" must not reach Object's members.
    const [primary, secondary] = Object.hasOwn(ACCENT_COLORS, a.color) ? ACCENT_COLORS[a.color] : ACCENT_COLORS.default
    document.documentElement.style.setProperty('--primary-color', primary)
    document.documentElement.style.setProperty('--secondary-color', secondary)
    document.body.style.fontFamily = a['font-family']
  }

  /**
   * Copies an unreadable file aside before the defaults replace it; false when it
   * cannot be kept. Settings are saved either way: a language or core state that
   * is never saved would be lost at every start.
   */
  async function keepBrokenFile(reason: string): Promise<boolean> {
    const backup = SETTINGS_PATH + '.bad'
    try {
      await Copyfile(SETTINGS_PATH, backup)
    } catch (e) {
      console.error(`${SETTINGS_PATH} is not a settings record (${reason}) and cannot be copied to ${backup}: ${errorText(e)}`)
      showMessage('error', 'settings.notKept', BROKEN_FILE_NOTICE_MS)
      return false
    }
    LogWarning(`${SETTINGS_PATH} is not a settings record (${reason}); kept as ${backup}, defaults in use`).catch(() => {})
    return true
  }

  async function setupAppSettings(): Promise<void> {
    loading = true
    let kept = true
    try {
      let text = ''
      try {
        text = await Readfile(SETTINGS_PATH)
      } catch {
        // A failed read counts as no file.
      }
      if (text.trim() === '') {
        app.value = defaultSettings()
        // The start goes on while the defaults are written: a synced write takes up to 100 ms.
        void write(stringifyNoFolding(app.value))
      } else {
        let parsed: unknown
        let problem = ''
        try {
          parsed = parseYAML(text)
          if (!isPlainRecord(parsed)) problem = 'not a mapping'
        } catch (e) {
          problem = errorText(e).split('\n')[0]
        }
        if (problem) {
          kept = await keepBrokenFile(problem)
          app.value = defaultSettings()
          // The defaults differ from the file, so the file is overwritten after the quiet delay.
          lastWritten = text
          lastWrittenRecord = undefined
        } else {
          app.value = { ...defaultSettings(), ...(parsed as Partial<AppSettings>) }
          rememberAsWritten()
        }
      }
      if (!app.value.lang) app.value.lang = detectLanguage()
      if (app.value.kernel?.branch === 'latest') app.value.kernel.branch = 'alpha'
      // A broken file that could not be kept stays until the user's next change replaces it.
      if (!kept) rememberAsWritten()
      applySettings()
    } finally {
      // The changes made above are written by the watch, which runs after this.
      loading = false
    }
  }

  /** Sets the language at once and writes the file when its text changed. */
  async function setLanguage(lang: string): Promise<void> {
    app.value.lang = lang
    setLocale(lang)
    const text = stringifyNoFolding(app.value)
    if (text === lastWrittenText()) return
    saveLater.cancel()
    await write(text)
  }

  watch(
    app,
    () => {
      applySettings()
      if (!loading) void saveLater()
    },
    { deep: true },
  )

  watch(
    themeMode,
    (mode) => {
      const set = () => document.body.setAttribute('theme-mode', mode)
      const doc = document as Document & { startViewTransition?: (cb: () => void) => unknown }
      if (typeof doc.startViewTransition === 'function') doc.startViewTransition(set)
      else set()
      WindowSetSystemDefaultTheme().catch((e) => console.debug('window theme:', e))
    },
    { immediate: true },
  )

  if (typeof window.matchMedia === 'function') {
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', (e) => {
      if (app.value.theme === 'auto') themeMode.value = e.matches ? 'dark' : 'light'
    })
  }

  const trackSize = debounce(async () => {
    if (!(await windowIsNormal())) return
    app.value.width = document.documentElement.clientWidth
    app.value.height = document.documentElement.clientHeight
  }, RESIZE_DELAY_MS)
  window.addEventListener('resize', () => void trackSize())

  watch(
    () => [
      themeMode.value,
      app.value.color,
      app.value.lang,
      app.value.addPluginToMenu,
      app.value.kernel?.running,
      app.value.kernel?.unAvailable,
      app.value.kernel?.sortByDelay,
    ],
    () => {
      try {
        void Promise.resolve(trayRefresh()).catch((e) => console.warn('tray refresh failed:', e))
      } catch (e) {
        console.warn('tray refresh failed:', e)
      }
    },
  )

  return { app, themeMode, setupAppSettings, setLanguage }
})
