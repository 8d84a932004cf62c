// Start-up, environment, paths and the program's own life (host shell operations).
import type { EnvResult, FlagResult } from '../types'
import type { BuildSettings } from '../settings'
import { call } from './host'

export const ShellOps = {
  GetEnv: () => call<EnvResult>('GetEnv'),
  IsDevMode: () => call<boolean>('IsDevMode'),
  SetDevMode: (on: boolean) => call<void>('SetDevMode', on),
  /** True on the first call in the host process only. */
  IsStartup: () => call<boolean>('IsStartup'),
  RestartApp: () => call<FlagResult>('RestartApp'),
  ExitApp: () => call<void>('ExitApp'),
  GetAppDataPath: () => call<string>('GetAppDataPath'),
  GetLogPath: () => call<string>('GetLogPath'),
  GetSingBoxPath: () => call<string>('GetSingBoxPath'),
  GetSingBoxConfigDir: () => call<string>('GetSingBoxConfigDir'),
  GetBuildSettings: () => call<Partial<BuildSettings>>('GetBuildSettings'),
}

// Passed through: the host's value, whatever it is.
export const GetEnv = ShellOps.GetEnv
export const IsDevMode = ShellOps.IsDevMode
export const IsStartup = ShellOps.IsStartup
export const RestartApp = ShellOps.RestartApp
export const ExitApp = ShellOps.ExitApp
export const GetAppDataPath = ShellOps.GetAppDataPath
export const GetSingBoxConfigDir = ShellOps.GetSingBoxConfigDir
