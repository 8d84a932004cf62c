/** The host's environment record, as `GetEnv` returns it. */
export interface EnvResult {
  appName: string
  basePath: string
  os: string
  arch: string
  /** x86-64 microarchitecture level: 0 when not x86-64, else 1 to 4. */
  x64Level: number
  version: string
  devMode: boolean
}
