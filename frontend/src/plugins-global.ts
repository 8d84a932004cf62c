// The global `Plugins` object and `AsyncFunction`: what the profile's script
// hook and plugins may call. The members are listed here, one by one, so that
// what scripts see never depends on which modules happen to be imported, and no
// call-layer internal reaches them.
import { parse as parseYAML, stringify as stringifyYAML } from 'yaml'
import * as api from './api'
import { exitApp, handleChangeMode, handleUseProxy, updateTrayMenus } from './kernel/trayFeed'
import { generateConfig, generateConfigFile } from './kernel/generator'
import { formatDate, formatRelativeTime } from './lang'
import { alert, message } from './services/message'
import { useAppStore } from './stores/app'
import { createKeyProfile, parseVlessLink } from './utils/vless'
import { useAppSettingsStore } from './stores/appSettings'
import { GetSystemProxy, GrantTUNPermission, SetSystemProxy } from './kernel/systemProxy'
import { CheckPermissions, GetSystemOrKernelProxy, SwitchPermissions, useEnvStore } from './stores/env'
import { getKernelFileName, useKernelApiStore } from './stores/kernelApi'
import { useLogsStore } from './stores/logs'
import { usePluginsStore } from './stores/plugins'
import { useProfilesStore } from './stores/profiles'
import { addToRuleSet, useRulesetsStore } from './stores/rulesets'
import { useScheduledTasksStore } from './stores/scheduledtasks'
import { useSubscribesStore } from './stores/subscribes'
import * as utils from './utils'
import { AsyncFunction } from './utils/helpers'
import { CreateSchTask, DeleteSchTask, getTaskSchXmlString, QuerySchTask } from './utils/logonTask'
import { restoreProfile, transformProfileV189To190 } from './utils/profileConversions'

export { AsyncFunction }

export type PluginsObject = Record<string, unknown>

const callLayer = {
  // Files, processes, servers, the tray and the shell.
  Readfile: api.Readfile,
  Writefile: api.Writefile,
  Movefile: api.Movefile,
  Copyfile: api.Copyfile,
  Removefile: api.Removefile,
  Makedir: api.Makedir,
  AbsolutePath: api.AbsolutePath,
  UnzipZIPFile: api.UnzipZIPFile,
  UnzipGZFile: api.UnzipGZFile,
  ValidateCron: api.ValidateCron,
  KillProcess: api.KillProcess,
  ProcessInfo: api.ProcessInfo,
  FileExists: api.FileExists,
  Readdir: api.Readdir,
  GetInterfaces: api.GetInterfaces,
  ListServer: api.ListServer,
  AddScheduledTask: api.AddScheduledTask,
  RemoveScheduledTask: api.RemoveScheduledTask,
  QueryMMDB: api.QueryMMDB,
  OpenMMDB: api.OpenMMDB,
  Exec: api.Exec,
  ExecBackground: api.ExecBackground,
  StartServer: api.StartServer,
  StopServer: api.StopServer,
  Notify: api.Notify,
  UpdateTray: api.UpdateTray,
  UpdateTrayMenus: api.UpdateTrayMenus,
  RestartApp: api.RestartApp,
  ExitApp: api.ExitApp,
  ShowMainWindow: api.ShowMainWindow,
  GetEnv: api.GetEnv,
  IsStartup: api.IsStartup,
  // HTTP.
  HttpGet: api.HttpGet,
  HttpHead: api.HttpHead,
  HttpDelete: api.HttpDelete,
  HttpPost: api.HttpPost,
  HttpPut: api.HttpPut,
  HttpPatch: api.HttpPatch,
  Requests: api.Requests,
  Download: api.Download,
  Upload: api.Upload,
  HttpCancel: api.HttpCancel,
  // Events.
  EventsOn: api.EventsOn,
  EventsOnce: api.EventsOnce,
  EventsOnMultiple: api.EventsOnMultiple,
  EventsOff: api.EventsOff,
  EventsEmit: api.EventsEmit,
  // The window runtime and logging.
  BrowserOpenURL: api.BrowserOpenURL,
  ClipboardGetText: api.ClipboardGetText,
  ClipboardSetText: api.ClipboardSetText,
  Environment: api.Environment,
  Hide: api.Hide,
  Show: api.Show,
  Quit: api.Quit,
  ScreenGetAll: api.ScreenGetAll,
  OnFileDrop: api.OnFileDrop,
  OnFileDropOff: api.OnFileDropOff,
  CanResolveFilePaths: api.CanResolveFilePaths,
  ResolveFilePaths: api.ResolveFilePaths,
  LogPrint: api.LogPrint,
  LogTrace: api.LogTrace,
  LogDebug: api.LogDebug,
  LogInfo: api.LogInfo,
  LogWarning: api.LogWarning,
  LogError: api.LogError,
  LogFatal: api.LogFatal,
  WindowShow: api.WindowShow,
  WindowHide: api.WindowHide,
  WindowSetTitle: api.WindowSetTitle,
  WindowCenter: api.WindowCenter,
  WindowFullscreen: api.WindowFullscreen,
  WindowUnfullscreen: api.WindowUnfullscreen,
  WindowIsFullscreen: api.WindowIsFullscreen,
  WindowSetSize: api.WindowSetSize,
  WindowGetSize: api.WindowGetSize,
  WindowSetMinSize: api.WindowSetMinSize,
  WindowSetMaxSize: api.WindowSetMaxSize,
  WindowSetPosition: api.WindowSetPosition,
  WindowGetPosition: api.WindowGetPosition,
  WindowSetAlwaysOnTop: api.WindowSetAlwaysOnTop,
  WindowMaximise: api.WindowMaximise,
  WindowUnmaximise: api.WindowUnmaximise,
  WindowToggleMaximise: api.WindowToggleMaximise,
  WindowIsMaximised: api.WindowIsMaximised,
  WindowMinimise: api.WindowMinimise,
  WindowUnminimise: api.WindowUnminimise,
  WindowIsMinimised: api.WindowIsMinimised,
  WindowIsNormal: api.WindowIsNormal,
  WindowSetBackgroundColour: api.WindowSetBackgroundColour,
  WindowSetSystemDefaultTheme: api.WindowSetSystemDefaultTheme,
  WindowSetLightTheme: api.WindowSetLightTheme,
  WindowSetDarkTheme: api.WindowSetDarkTheme,
  WindowReload: api.WindowReload,
  WindowReloadApp: api.WindowReloadApp,
  // Clients.
  Request: api.Request,
  WebSockets: api.WebSockets,
}

const sharedFunctions = {
  APP_TITLE: utils.APP_TITLE,
  APP_VERSION: utils.APP_VERSION,
  isDev: false,
  VpnError: utils.VpnError,
  sampleID: utils.sampleID,
  debounce: utils.debounce,
  ignoredError: utils.ignoredError,
  deepClone: utils.deepClone,
  deepAssign: utils.deepAssign,
  omit: utils.omit,
  omitArray: utils.omitArray,
  getValue: utils.getValue,
  getUserAgent: utils.getUserAgent,
  sleep: utils.sleep,
  setIntervalImmediately: utils.setIntervalImmediately,
  isNumber: utils.isNumber,
  isValidJson: utils.isValidJson,
  isValidIPv4: utils.isValidIPv4,
  isValidIPv6: utils.isValidIPv6,
  base64Encode: utils.base64Encode,
  base64Decode: utils.base64Decode,
  isValidBase64: utils.isValidBase64,
  formatBytes: utils.formatBytes,
  formatDate,
  formatRelativeTime,
  isValidSubJson: utils.isValidSubJson,
  isValidSubYAML: utils.isValidSubYAML,
  isValidPaylodYAML: utils.isValidPaylodYAML,
  isValidRulesJson: utils.isValidRulesJson,
  getGitHubApiAuthorization: utils.getGitHubApiAuthorization,
  getCompletions: () => utils.getCompletions(Plugins),
  stringifyNoFolding: utils.stringifyNoFolding,
  YAML: { parse: parseYAML, stringify: stringifyYAML },
}

const programParts = {
  generateConfig,
  generateConfigFile,
  restoreProfile,
  transformProfileV189To190,
  getKernelFileName,
  SetSystemProxy,
  GetSystemProxy,
  GetSystemOrKernelProxy,
  CheckPermissions,
  SwitchPermissions,
  GrantTUNPermission,
  exitApp,
  updateTrayMenus,
  handleUseProxy,
  handleChangeMode,
  QuerySchTask,
  CreateSchTask,
  DeleteSchTask,
  getTaskSchXmlString,
  addToRuleSet,
  useAppSettingsStore,
  useAppStore,
  useEnvStore,
  useKernelApiStore,
  useLogsStore,
  usePluginsStore,
  useProfilesStore,
  useRulesetsStore,
  useScheduledTasksStore,
  useSubscribesStore,
  // The page's feedback services.
  message,
  alert,
}

export const Plugins: PluginsObject = { ...callLayer, ...sharedFunctions, ...programParts }

declare global {
  interface Window {
    Plugins: PluginsObject
    AsyncFunction: FunctionConstructor
    TolvexKeys: { parseVlessLink: typeof parseVlessLink; createKeyProfile: typeof createKeyProfile }
  }
}

export function installPluginsGlobal(): void {
  window.Plugins = Plugins
  window.AsyncFunction = AsyncFunction
  // Beside Plugins, not in it: the end-to-end suites store a key without going through the popup.
  // Two pure functions, nothing a script could not write for itself.
  window.TolvexKeys = { parseVlessLink, createKeyProfile }
}
