import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, expect, it } from 'vitest'
import { installFakeHost, type FakeHost } from './test/fakeHost'
import { installPluginsGlobal, Plugins } from './plugins-global'

let host: FakeHost
beforeEach(() => {
  host = installFakeHost()
  setActivePinia(createPinia())
  installPluginsGlobal()
})

it('a script built with AsyncFunction reaches the host, the shared functions and the stores through Plugins', async () => {
  const script = new window.AsyncFunction(
    'Plugins',
    `await Plugins.Writefile('data/plugin.txt', Plugins.APP_TITLE + ' ' + Plugins.formatBytes(2048))
     const text = await Plugins.Readfile('data/plugin.txt')
     await Plugins.ignoredError(Plugins.Removefile, 'data/missing.txt')
     return [text, Plugins.YAML.stringify({ a: 1 }), typeof Plugins.App, Plugins.isDev, Plugins.useAppStore().menuShow]`,
  )
  host.answer('Removefile', () => {
    throw 'no such file'
  })
  expect(await script(window.Plugins)).toEqual(['Tolvex 2 KB', 'a: 1\n', 'undefined', false, false])
  expect(host.files.get('data/plugin.txt')).toBe('Tolvex 2 KB')
})

it('getCompletions lists the trigger skeletons and a template per member', () => {
  const labels = (window.Plugins.getCompletions as () => { label: string }[])().map((c) => c.label)
  expect(labels).toEqual(expect.arrayContaining(['onRun', 'onGenerate', 'Plugins.HttpGet', 'Plugins.sampleID', 'Plugins.VpnError']))
})

// The members scripts are promised, and nothing else: call-layer internals
// (App, GetAPIDomain, TriggerConfigUpdate, ...) stay out of their reach.
const PROMISED = `Readfile Writefile Movefile Copyfile Removefile Makedir AbsolutePath UnzipZIPFile UnzipGZFile
  ValidateCron KillProcess ProcessInfo FileExists Readdir GetInterfaces ListServer AddScheduledTask
  RemoveScheduledTask QueryMMDB OpenMMDB Exec ExecBackground StartServer StopServer Notify UpdateTray
  UpdateTrayMenus RestartApp ExitApp ShowMainWindow GetEnv IsStartup
  HttpGet HttpHead HttpDelete HttpPost HttpPut HttpPatch Requests Download Upload HttpCancel
  EventsOn EventsOnce EventsOnMultiple EventsOff EventsEmit
  BrowserOpenURL ClipboardGetText ClipboardSetText Environment Hide Show Quit ScreenGetAll
  OnFileDrop OnFileDropOff CanResolveFilePaths ResolveFilePaths
  LogPrint LogTrace LogDebug LogInfo LogWarning LogError LogFatal
  APP_TITLE APP_VERSION isDev Request WebSockets VpnError
  sampleID debounce ignoredError deepClone deepAssign omit omitArray getValue getUserAgent sleep
  setIntervalImmediately isNumber isValidJson isValidIPv4 isValidIPv6 base64Encode base64Decode isValidBase64
  formatBytes formatDate formatRelativeTime isValidSubJson isValidSubYAML isValidPaylodYAML isValidRulesJson
  getGitHubApiAuthorization getCompletions stringifyNoFolding
  generateConfig generateConfigFile restoreProfile transformProfileV189To190 getKernelFileName
  SetSystemProxy GetSystemProxy GetSystemOrKernelProxy CheckPermissions SwitchPermissions GrantTUNPermission
  exitApp updateTrayMenus handleUseProxy handleChangeMode
  QuerySchTask CreateSchTask DeleteSchTask getTaskSchXmlString addToRuleSet
  useAppSettingsStore useAppStore useEnvStore useKernelApiStore useLogsStore usePluginsStore useProfilesStore
  useRulesetsStore useScheduledTasksStore useSubscribesStore
  YAML message alert`
  .trim()
  .split(/\s+/)

it('holds exactly the promised members and the runtime\'s window functions', () => {
  const names = Object.keys(Plugins)
  const windowFunctions = names.filter((n) => /^Window[A-Z]/.test(n))
  expect(windowFunctions).toEqual(expect.arrayContaining(['WindowShow', 'WindowHide', 'WindowSetSize']))
  expect([...names].sort()).toEqual([...PROMISED, ...windowFunctions].sort())
  for (const name of names) expect(Plugins[name], name).toBeDefined()
})
