// The system proxy setting. Windows: the per-user Internet Settings values,
// through the "reg" program. Linux: GNOME's proxy settings (org.gnome.system.proxy),
// through the "gsettings" program. Both are read back as the same address forms:
// "http://host:port", or "socks=host:port" for a SOCKS-only setting.
import { Exec, LogWarning } from '../api'

export type ProxyType = 'mixed' | 'http' | 'socks'

export const INTERNET_SETTINGS_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings'
export const COMPAT_LAYERS_KEY = 'HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers'

// The platform is taken from the host's environment record; the env store installs
// the getter so this module does not depend on the store.
let platformOf: () => string = () => ''

export function setPlatformSource(source: () => string): void {
  platformOf = source
}

// ---- Windows: command lines and output parsing ---------------------------------

/** The two "reg add" argument lists that write the setting. */
export function regSetCommands(enable: boolean, server: string, type: ProxyType | string = 'mixed'): string[][] {
  const value = !enable ? '' : type === 'socks' ? 'socks=' + server : server
  return [
    ['add', INTERNET_SETTINGS_KEY, '/v', 'ProxyEnable', '/t', 'REG_DWORD', '/d', enable ? '1' : '0', '/f'],
    ['add', INTERNET_SETTINGS_KEY, '/v', 'ProxyServer', '/d', value, '/f'],
  ]
}

export const REG_QUERY_ENABLE = ['query', INTERNET_SETTINGS_KEY, '/v', 'ProxyEnable', '/t', 'REG_DWORD']
export const REG_QUERY_SERVER = ['query', INTERNET_SETTINGS_KEY, '/v', 'ProxyServer', '/t', 'REG_SZ']

/** False only when the output shows the value 0x0. */
export function regProxyEnabled(output: string): boolean {
  return !/REG_DWORD\s+0x0(?![0-9a-fA-F])/.test(output)
}

/** The stored server as an address: "http://" in front unless it is a "socks" form; "" when none. */
export function regProxyServer(output: string): string {
  const m = /ProxyServer\s+REG_SZ\s+(\S+)/.exec(output)
  if (!m) return ''
  return m[1].startsWith('socks') ? m[1] : 'http://' + m[1]
}

async function setWindows(enable: boolean, server: string, type: string): Promise<void> {
  // Both at once; a failure is left for the next read-back to show.
  await Promise.allSettled(regSetCommands(enable, server, type).map((args) => Exec('reg', args)))
}

async function getWindows(): Promise<string> {
  try {
    if (!regProxyEnabled(await Exec('reg', REG_QUERY_ENABLE))) return ''
    return regProxyServer(await Exec('reg', REG_QUERY_SERVER))
  } catch {
    return ''
  }
}

// ---- Linux: GNOME's proxy settings --------------------------------------------

const SCHEMA = 'org.gnome.system.proxy'
const KINDS = ['http', 'https', 'socks'] as const

/** The "gsettings" argument lists that write the setting, the mode last so hosts are in place first. */
export function gsettingsSetCommands(enable: boolean, server: string, type: ProxyType | string = 'mixed'): string[][] {
  if (!enable) return [['set', SCHEMA, 'mode', 'none']]
  const at = server.lastIndexOf(':')
  const host = at >= 0 ? server.slice(0, at) : server
  const port = at >= 0 ? server.slice(at + 1) : '0'
  const used = new Set<string>(type === 'socks' ? ['socks'] : type === 'http' ? ['http', 'https'] : KINDS)
  const out: string[][] = []
  for (const kind of KINDS) {
    out.push(['set', `${SCHEMA}.${kind}`, 'host', used.has(kind) ? host : ''])
    out.push(['set', `${SCHEMA}.${kind}`, 'port', used.has(kind) ? port : '0'])
  }
  out.push(['set', SCHEMA, 'mode', 'manual'])
  return out
}

/** A printed GVariant text or number: "'manual'" gives manual, "uint32 8080" gives 8080. */
export function gvariantValue(output: string): string {
  const v = output.trim().replace(/^(u?int\d+|@\w+)\s+/, '')
  const m = /^'(.*)'$/s.exec(v)
  return m ? m[1].replace(/\\'/g, "'") : v
}

// One rule for reading GNOME's settings, shared with the host's close hook: both run the
// table in tests/shared/gnome_proxy_reads.json.

/** The address form of GNOME's setting; "" unless the mode is manual with a host and port. */
export function gnomeProxyAddress(mode: string, http: [string, string], socks: [string, string]): string {
  if (gvariantValue(mode) !== 'manual') return ''
  const form = ([host, port]: [string, string]) => {
    const h = gvariantValue(host)
    const p = Number(gvariantValue(port))
    return h !== '' && p > 0 ? `${h}:${p}` : ''
  }
  const h = form(http)
  if (h) return 'http://' + h
  const s = form(socks)
  return s ? 'socks=' + s : ''
}

/** Whether an address read back from the system proxy setting is the core's proxy on 127.0.0.1:port. */
export function proxyAddressIsCore(address: string, port: number): boolean {
  const at = `127.0.0.1:${port}`
  return address === `http://${at}` || address === `socks=${at}`
}

let gsettingsMissingLogged = false

async function setLinux(enable: boolean, server: string, type: string): Promise<void> {
  const commands = gsettingsSetCommands(enable, server, type)
  try {
    await Exec('gsettings', commands[0])
  } catch (e) {
    // No gsettings (or no schema): nothing to set on this desktop.
    if (!gsettingsMissingLogged) {
      gsettingsMissingLogged = true
      const line = `system proxy not changed: gsettings failed (${e})`
      console.warn(line)
      LogWarning(line).catch(() => {})
    }
    return
  }
  for (const args of commands.slice(1)) await Exec('gsettings', args).catch(() => {})
}

async function getLinux(): Promise<string> {
  try {
    const get = (schema: string, key: string) => Exec('gsettings', ['get', schema, key])
    const mode = await get(SCHEMA, 'mode')
    if (gvariantValue(mode) !== 'manual') return ''
    const [hh, hp, sh, sp] = await Promise.all([
      get(`${SCHEMA}.http`, 'host'),
      get(`${SCHEMA}.http`, 'port'),
      get(`${SCHEMA}.socks`, 'host'),
      get(`${SCHEMA}.socks`, 'port'),
    ])
    return gnomeProxyAddress(mode, [hh, hp], [sh, sp])
  } catch {
    return ''
  }
}

// ---- The functions the stores and scripts call ----------------------------------

const isWindows = () => platformOf() === 'windows'
const isLinux = () => platformOf() === 'linux'

/** Writes the system proxy setting; failures are ignored (the next read-back shows them). */
export async function SetSystemProxy(enable: boolean, server: string, type: ProxyType | string = 'mixed'): Promise<void> {
  if (isWindows()) await setWindows(enable, server, type)
  else if (isLinux()) await setLinux(enable, server, type)
}

/** The current system proxy as an address, or "" when it is off, unset or unreadable. */
export async function GetSystemProxy(): Promise<string> {
  if (isWindows()) return getWindows()
  if (isLinux()) return getLinux()
  return ''
}

/** Whether the program is marked to run elevated (Windows) or the core may create its TUN device (Linux). */
export async function CheckPermissions(programPath: string): Promise<boolean> {
  try {
    if (isWindows()) {
      const out = await Exec('reg', ['query', COMPAT_LAYERS_KEY, '/v', programPath, '/t', 'REG_SZ'], { convert: true })
      return out.includes('RunAsAdmin')
    }
    if (isLinux()) return (await Exec('getcap', [programPath])).includes('cap_net_admin')
  } catch {
    // unreadable counts as not granted
  }
  return false
}

export async function SwitchPermissions(on: boolean, programPath: string): Promise<void> {
  if (isWindows()) {
    const args = on
      ? ['add', COMPAT_LAYERS_KEY, '/v', programPath, '/t', 'REG_SZ', '/d', 'RunAsAdmin', '/f']
      : ['delete', COMPAT_LAYERS_KEY, '/v', programPath, '/f']
    await Exec('reg', args, { convert: true })
  } else if (isLinux()) {
    await Exec('pkexec', on ? ['setcap', 'cap_net_admin+ep', programPath] : ['setcap', '-r', programPath])
  }
}

/** Lets the core at `path` create its TUN device without running as root (Linux; nothing elsewhere). */
export async function GrantTUNPermission(path: string): Promise<void> {
  if (isLinux()) await Exec('pkexec', ['setcap', 'cap_net_admin+ep', path])
}
