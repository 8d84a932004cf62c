import { beforeEach, expect, it } from 'vitest'
import { installFakeHost, type FakeHost } from './test/fakeHost'
import { installPluginsGlobal, registerPlugins } from './plugins-global'

let host: FakeHost
beforeEach(() => {
  host = installFakeHost()
  installPluginsGlobal()
})

it('a script built with AsyncFunction reaches the host, the shared functions and later members through Plugins', async () => {
  registerPlugins({ generateConfig: async () => ({ log: {} }) })
  const script = new window.AsyncFunction(
    'Plugins',
    `await Plugins.Writefile('data/plugin.txt', Plugins.APP_TITLE + ' ' + Plugins.formatBytes(2048))
     const text = await Plugins.Readfile('data/plugin.txt')
     return [text, Plugins.YAML.stringify({ a: 1 }), typeof Plugins.App, Plugins.isDev, await Plugins.generateConfig()]`,
  )
  expect(await script(window.Plugins)).toEqual(['Tolvex 2 KB', 'a: 1\n', 'undefined', false, { log: {} }])
  expect(host.files.get('data/plugin.txt')).toBe('Tolvex 2 KB')
})

it('getCompletions lists the trigger skeletons and a template per member', () => {
  const labels = (window.Plugins.getCompletions as () => { label: string }[])().map((c) => c.label)
  expect(labels).toEqual(expect.arrayContaining(['onRun', 'onGenerate', 'Plugins.HttpGet', 'Plugins.sampleID', 'Plugins.VpnError']))
})

it('holds every member scripts are promised', () => {
  const names = `Readfile Writefile Movefile Copyfile Removefile Makedir AbsolutePath UnzipZIPFile UnzipGZFile
    ValidateCron KillProcess ProcessInfo FileExists Readdir GetInterfaces ListServer AddScheduledTask
    RemoveScheduledTask QueryMMDB OpenMMDB Exec ExecBackground StartServer StopServer Notify UpdateTray
    UpdateTrayMenus RestartApp ExitApp ShowMainWindow GetEnv IsStartup HttpGet HttpHead HttpDelete HttpPost
    HttpPut HttpPatch Requests Download Upload HttpCancel EventsOn EventsOnce EventsOnMultiple EventsOff
    EventsEmit BrowserOpenURL ClipboardGetText ClipboardSetText Environment Hide Show Quit ScreenGetAll
    OnFileDrop OnFileDropOff CanResolveFilePaths ResolveFilePaths LogPrint LogTrace LogDebug LogInfo
    LogWarning LogError LogFatal WindowShow WindowHide WindowSetSize WindowIsMinimised APP_TITLE APP_VERSION
    isDev Request WebSockets VpnError sampleID debounce ignoredError deepClone deepAssign omit omitArray
    getValue getUserAgent sleep setIntervalImmediately isNumber isValidJson isValidIPv4 isValidIPv6
    base64Encode base64Decode isValidBase64 formatBytes formatDate formatRelativeTime isValidSubJson
    isValidSubYAML isValidPaylodYAML isValidRulesJson getGitHubApiAuthorization getCompletions
    stringifyNoFolding GetSystemOrKernelProxy useAppSettingsStore YAML`.split(/\s+/)
  expect(names.filter((n) => !(n in window.Plugins))).toEqual([])
})
