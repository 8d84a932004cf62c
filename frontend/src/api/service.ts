// The service's API and the updater. These reject with the host's error text;
// callers use them directly.
import type { ConfigResponse, FlagResult, InviteResponse, UpdateInfo } from '../types'
import { call } from './host'

export const ServiceOps = {
  GetAPIDomain: () => call<string>('GetAPIDomain'),
  UpdateAPIDomainFromJS: (domain: string) => call<void>('UpdateAPIDomainFromJS', domain),
  TriggerConfigUpdate: () => call<void>('TriggerConfigUpdate'),
  /** Rejects with "%d: %s", for example "404: key inactive". */
  GetUserConfig: (uuid: string) => call<ConfigResponse>('GetUserConfig', uuid),
  GetInviteCode: (uuid: string) => call<InviteResponse>('GetInviteCode', uuid),
  /** Null when no newer version exists. */
  CheckForUpdates: () => call<UpdateInfo | null>('CheckForUpdates'),
  DownloadAndInstallUpdate: (url: string) => call<FlagResult>('DownloadAndInstallUpdate', url),
  GetAppVersion: () => call<string>('GetAppVersion'),
  GetUpdateLogs: () => call<string>('GetUpdateLogs'),
  OpenLogsFolder: () => call<void>('OpenLogsFolder'),
}

export const {
  GetAPIDomain,
  UpdateAPIDomainFromJS,
  TriggerConfigUpdate,
  GetUserConfig,
  GetInviteCode,
  CheckForUpdates,
  DownloadAndInstallUpdate,
  GetAppVersion,
  GetUpdateLogs,
  OpenLogsFolder,
} = ServiceOps
