// Records that cross the bridge, under the JSON keys the host uses.
export type { EnvResult } from './host'

/** The answer of most host operations: `data` is the payload, "Success" or the error text. */
export interface FlagResult {
  flag: boolean
  data: string
}

/** The answer of the HTTP operations. `status` is 500 and `headers` null for every local failure. */
export interface HTTPResult {
  flag: boolean
  status: number
  headers: Record<string, string[]> | null
  body: string
}

export interface RequestOptions {
  /** Proxy address such as "127.0.0.1:20122"; empty for none. */
  Proxy: string
  Insecure: boolean
  /** Seconds. */
  Timeout: number
  /** Name of the event that cancels this call; empty when it cannot be cancelled. */
  CancelId: string
  /** Form field name of an uploaded file. */
  FileField: string
}

export interface ExecOptions {
  /** Decode the output from GB18030. */
  convert: boolean
  /** Extra environment; when not empty it is the child's whole environment. */
  env: Record<string, string>
}

export interface IOOptions {
  Mode: 'Text' | 'Binary'
}

export interface ServerOptions {
  cert: string
  key: string
}

export interface MenuItem {
  type: 'item' | 'separator'
  text?: string
  tooltip?: string
  event?: string
  children?: MenuItem[]
  hidden?: boolean
  checked?: boolean
}

export interface TrayContent {
  icon?: string
  title?: string
  tooltip?: string
}

/** The host's own configuration file (not the interface's settings). */
export interface AppConfig {
  windowStartState: number
  webviewGpuPolicy: number
  width: number
  height: number
  multipleInstance: boolean
  rollingRelease: boolean
  starthidden: boolean
  exitOnClose: boolean
}

/** The service's answer for one key's parameters. */
export interface ConfigResponse {
  fp: string
  pbk: string
  sni: string
  server_ip: string
  uuid: string
}

export interface InviteResponse {
  invite_code: string
  uuid: string
}

export interface UpdateInfo {
  version: string
  platform: string
  url: string
}

/** One entry of a `Readdir` listing. */
export interface DirEntry {
  name: string
  size: number
  isDir: boolean
}

/** The record the HTTP functions give back. One header value stays a text, several stay a list. */
export interface HttpResponse<T = unknown> {
  status: number
  headers: Record<string, string | string[]>
  body: T
}
