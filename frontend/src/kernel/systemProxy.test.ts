// The system proxy: Windows "reg" command lines and recorded outputs, GNOME's
// gsettings on a fake of its own, and the env store's reading of the result.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { useEnvStore, proxyPointsAt, GetSystemOrKernelProxy, CheckPermissions } from '../stores/env'
import { useAppSettingsStore } from '../stores/appSettings'
import { useKernelApiStore } from '../stores/kernelApi'
import { fakeGsettings } from '../test/fakeCore'
import { fail, installFakeHost, ok, type FakeHost } from '../test/fakeHost'
import {
  GetSystemProxy,
  gnomeProxyAddress,
  proxyAddressIsCore,
  gsettingsSetCommands,
  INTERNET_SETTINGS_KEY,
  regProxyEnabled,
  regProxyServer,
  regSetCommands,
  SetSystemProxy,
} from './systemProxy'

// Outputs of reg.exe as Windows 10 prints them.
const REG_ENABLE_ON =
  '\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n    ProxyEnable    REG_DWORD    0x1\r\n\r\n'
const REG_ENABLE_OFF = REG_ENABLE_ON.replace('0x1', '0x0')
const REG_SERVER = (v: string) =>
  `\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n    ProxyServer    REG_SZ    ${v}\r\n\r\n`
const REG_SERVER_EMPTY = REG_SERVER('').replace(/REG_SZ    \r\n/, 'REG_SZ\r\n')
interface GnomeRead {
  mode: string
  http: [string, string]
  socks: [string, string]
  address: string
  ours: boolean
}

const REG_NOT_FOUND = 'ERROR: The system was unable to find the specified registry key or value.'

let host: FakeHost

beforeEach(async () => {
  setActivePinia(createPinia())
  host = installFakeHost()
  host.answer('LogWarning', () => null)
})

describe('Windows', () => {
  it('writes exactly two reg commands', () => {
    expect(regSetCommands(true, '127.0.0.1:20122', 'mixed')).toEqual([
      ['add', INTERNET_SETTINGS_KEY, '/v', 'ProxyEnable', '/t', 'REG_DWORD', '/d', '1', '/f'],
      ['add', INTERNET_SETTINGS_KEY, '/v', 'ProxyServer', '/d', '127.0.0.1:20122', '/f'],
    ])
    expect(regSetCommands(true, '127.0.0.1:1080', 'socks')[1][5]).toBe('socks=127.0.0.1:1080')
    // Clearing empties the server even when the user had one of their own before.
    expect(regSetCommands(false, '')).toEqual([
      ['add', INTERNET_SETTINGS_KEY, '/v', 'ProxyEnable', '/t', 'REG_DWORD', '/d', '0', '/f'],
      ['add', INTERNET_SETTINGS_KEY, '/v', 'ProxyServer', '/d', '', '/f'],
    ])
  })

  it.each([
    [REG_ENABLE_ON, true],
    [REG_ENABLE_OFF, false],
    [REG_ENABLE_ON.replace('0x1', '0x10'), true],
  ])('ProxyEnable output %#: enabled %s', (out, enabled) => {
    expect(regProxyEnabled(out)).toBe(enabled)
  })

  it.each([
    [REG_SERVER('127.0.0.1:20122'), 'http://127.0.0.1:20122'],
    [REG_SERVER('socks=127.0.0.1:20122'), 'socks=127.0.0.1:20122'],
    [REG_SERVER_EMPTY, ''],
    [REG_NOT_FOUND, ''],
  ])('ProxyServer output %#: %j', (out, address) => {
    expect(regProxyServer(out)).toBe(address)
  })

  function windowsRegistry(values: { enable?: string; server?: string }) {
    host.answer('GetEnv', () => ({ appName: 'Tolvex.exe', basePath: 'C:\\Tolvex', os: 'windows', arch: 'amd64', x64Level: 3 }))
    host.answer('Exec', (program: string, args: string[]) => {
      if (program !== 'reg') return fail('not reg')
      if (args[0] === 'add') return ok('The operation completed successfully.')
      if (args[3] === 'ProxyEnable') return values.enable === undefined ? fail(REG_NOT_FOUND) : ok(values.enable)
      if (args[3] === 'ProxyServer') return values.server === undefined ? fail(REG_NOT_FOUND) : ok(values.server)
      if (args[1].endsWith('Layers')) return ok(`    ${args[3]}    REG_SZ    ~ RunAsAdmin`)
      return fail(REG_NOT_FOUND)
    })
  }

  it.each([
    [{ enable: REG_ENABLE_ON, server: REG_SERVER('127.0.0.1:20122') }, 'http://127.0.0.1:20122'],
    [{ enable: REG_ENABLE_OFF, server: REG_SERVER('127.0.0.1:20122') }, ''],
    [{ enable: REG_ENABLE_ON }, ''],
    [{}, ''],
  ])('GetSystemProxy through reg %#', async (values, address) => {
    windowsRegistry(values)
    await useEnvStore().setupEnv()
    expect(await GetSystemProxy()).toBe(address)
  })

  it('sets both values at once and ignores a failing one', async () => {
    windowsRegistry({})
    host.answer('Exec', (_p: string, args: string[]) => (args[3] === 'ProxyEnable' ? fail('Access is denied.') : ok('')))
    await useEnvStore().setupEnv()
    await SetSystemProxy(true, '127.0.0.1:20122')
    expect(host.callsOf('Exec').map((c) => c[1])).toEqual(regSetCommands(true, '127.0.0.1:20122'))
  })

  it('CheckPermissions asks the compatibility layers for the program', async () => {
    windowsRegistry({})
    await useEnvStore().setupEnv()
    expect(await CheckPermissions()).toBe(true)
    expect(host.callsOf('Exec')[0]).toEqual([
      'reg',
      ['query', 'HKEY_CURRENT_USER\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers', '/v', 'C:\\Tolvex\\Tolvex.exe', '/t', 'REG_SZ'],
      { convert: true, env: {} },
    ])
  })
})

describe('Linux (gsettings)', () => {
  it.each([
    ['mixed', ['127.0.0.1', '20122'], ['127.0.0.1', '20122']],
    ['http', ['127.0.0.1', '20122'], ['', '0']],
    ['socks', ['', '0'], ['127.0.0.1', '20122']],
  ])('type %s sets http %j and socks %j, mode last', (type, http, socks) => {
    const cmds = gsettingsSetCommands(true, '127.0.0.1:20122', type)
    const get = (schema: string, key: string) => cmds.find((c) => c[1] === schema && c[2] === key)?.[3]
    expect([get('org.gnome.system.proxy.http', 'host'), get('org.gnome.system.proxy.http', 'port')]).toEqual(http)
    expect([get('org.gnome.system.proxy.socks', 'host'), get('org.gnome.system.proxy.socks', 'port')]).toEqual(socks)
    expect(cmds.at(-1)).toEqual(['set', 'org.gnome.system.proxy', 'mode', 'manual'])
    expect(gsettingsSetCommands(false, '')).toEqual([['set', 'org.gnome.system.proxy', 'mode', 'none']])
  })

  // The host's close hook runs the same table: one rule in both languages.
  const reads = JSON.parse(readFileSync(resolve(__dirname, '../../../tests/shared/gnome_proxy_reads.json'), 'utf8'))
  it.each(reads.cases as GnomeRead[])('mode $mode http $http socks $socks reads as $address', (c) => {
    const address = gnomeProxyAddress(c.mode, c.http, c.socks)
    expect(address).toBe(c.address)
    expect(proxyAddressIsCore(address, reads.port)).toBe(c.ours)
  })

  it('sets, reads back and clears through the env store', async () => {
    const gs = fakeGsettings(host)
    const env = useEnvStore()
    await env.setupEnv()
    useKernelApiStore().config['mixed-port'] = 20122
    await env.setSystemProxy()
    expect(await GetSystemProxy()).toBe('http://127.0.0.1:20122')
    expect(await env.updateSystemProxyStatus()).toBe(true)
    await env.clearSystemProxy()
    expect(gs.get('org.gnome.system.proxy mode')).toBe('none')
    expect(await env.updateSystemProxyStatus()).toBe(false)
  })

  it('without gsettings nothing is set and one line says so', async () => {
    host.answer('Exec', () => fail('exec: "gsettings": executable file not found in $PATH'))
    await useEnvStore().setupEnv()
    await SetSystemProxy(true, '127.0.0.1:20122')
    await SetSystemProxy(false, '')
    expect(host.callsOf('Exec')).toHaveLength(2)
    expect(await GetSystemProxy()).toBe('')
  })
})

describe('the env store', () => {
  it('setSystemProxy without a core port fails with the message key', async () => {
    await useEnvStore().setupEnv()
    await expect(useEnvStore().setSystemProxy()).rejects.toBe('home.overview.needPort')
  })

  it.each([
    ['http://127.0.0.1:20122', true],
    ['socks=127.0.0.1:20122', true],
    ['socks5://127.0.0.1:20122', true],
    ['socks=127.0.0.1:1080', true],
    ['http://127.0.0.1:1080', false],
    ['http://10.0.0.1:20122', false],
    ['', false],
  ])('%j points at the core: %s', (proxy, expected) => {
    expect(proxyPointsAt(proxy, { port: 0, 'mixed-port': 20122, 'socks-port': 1080 })).toBe(expected)
  })

  it('GetSystemOrKernelProxy gives the core while it runs, else the system proxy', async () => {
    const gs = fakeGsettings(host)
    await useEnvStore().setupEnv()
    gs.set('org.gnome.system.proxy mode', 'manual')
    gs.set('org.gnome.system.proxy.http host', 'proxy.lan')
    gs.set('org.gnome.system.proxy.http port', '3128')
    expect(await GetSystemOrKernelProxy()).toBe('http://proxy.lan:3128')
    useKernelApiStore().config['mixed-port'] = 20122
    useAppSettingsStore().app.kernel.running = true
    expect(await GetSystemOrKernelProxy()).toBe('http://127.0.0.1:20122')
    useKernelApiStore().config['mixed-port'] = 0
    useKernelApiStore().config['socks-port'] = 1080
    expect(await GetSystemOrKernelProxy()).toBe('socks5://127.0.0.1:1080')
  })
})
