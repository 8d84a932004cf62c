import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { FAKE_BASE, installFakeHost, ok, type FakeHost } from '../test/fakeHost'
import { CreateSchTask, DeleteSchTask, QuerySchTask, autostartDesktopEntry, getTaskSchXmlString } from './logonTask'

let host: FakeHost

beforeEach(() => {
  host = installFakeHost()
  host.answer('GetAppDataPath', () => '/home/u/.config/Tolvex')
})

afterEach(() => {})

function windowsHost() {
  host.answer('GetEnv', () => ({ appName: 'Tolvex.exe', basePath: 'C:\\Program Files\\Tolvex', os: 'windows', arch: 'amd64', x64Level: 3, version: 'v1.1', devMode: false }))
  host.answer('Exec', () => ok('done'))
}

// The XML as a tree of element paths and their texts, so layout does not matter.
function xmlData(xml: string): Record<string, string> {
  const doc = new DOMParser().parseFromString(xml.replace(/^<\?xml[^>]*\?>\s*/, ''), 'application/xml')
  const out: Record<string, string> = {}
  const walk = (el: Element, path: string) => {
    const here = `${path}/${el.localName}`
    for (const a of Array.from(el.attributes)) out[`${here}@${a.name}`] = a.value
    if (el.children.length === 0) out[here] = el.textContent ?? ''
    for (const c of Array.from(el.children)) walk(c, here)
  }
  walk(doc.documentElement, '')
  return out
}

describe('getTaskSchXmlString', () => {
  it('describes the log-on task', async () => {
    windowsHost()
    const xml = await getTaskSchXmlString(45)
    expect(xml.startsWith('<?xml version="1.0" encoding="UTF-16"?>')).toBe(true)
    const S = '/Task/Settings'
    expect(xmlData(xml)).toEqual({
      '/Task@version': '1.2',
      '/Task@xmlns': 'http://schemas.microsoft.com/windows/2004/02/mit/task',
      '/Task/RegistrationInfo/Description': 'Tolvex at startup',
      '/Task/RegistrationInfo/URI': '\\Tolvex',
      '/Task/Triggers/LogonTrigger/Enabled': 'true',
      '/Task/Triggers/LogonTrigger/Delay': 'PT45S',
      '/Task/Principals/Principal@id': 'Author',
      '/Task/Principals/Principal/LogonType': 'InteractiveToken',
      '/Task/Principals/Principal/RunLevel': 'HighestAvailable',
      [`${S}/MultipleInstancesPolicy`]: 'IgnoreNew',
      [`${S}/DisallowStartIfOnBatteries`]: 'false',
      [`${S}/StopIfGoingOnBatteries`]: 'false',
      [`${S}/AllowHardTerminate`]: 'true',
      [`${S}/StartWhenAvailable`]: 'false',
      [`${S}/RunOnlyIfNetworkAvailable`]: 'false',
      [`${S}/IdleSettings/StopOnIdleEnd`]: 'true',
      [`${S}/IdleSettings/RestartOnIdle`]: 'false',
      [`${S}/AllowStartOnDemand`]: 'true',
      [`${S}/Enabled`]: 'true',
      [`${S}/Hidden`]: 'false',
      [`${S}/RunOnlyIfIdle`]: 'false',
      [`${S}/WakeToRun`]: 'false',
      [`${S}/ExecutionTimeLimit`]: 'PT72H',
      [`${S}/Priority`]: '7',
      '/Task/Actions@Context': 'Author',
      '/Task/Actions/Exec/Command': 'C:\\Program Files\\Tolvex\\Tolvex.exe',
      '/Task/Actions/Exec/Arguments': 'tasksch',
    })
  })

  it('waits 30 seconds by default', async () => {
    windowsHost()
    expect(xmlData(await getTaskSchXmlString())['/Task/Triggers/LogonTrigger/Delay']).toBe('PT30S')
  })
})

describe('schtasks on Windows', () => {
  it('runs schtasks with output conversion', async () => {
    windowsHost()
    await QuerySchTask('Tolvex')
    await CreateSchTask('Tolvex', 'C:\\t.xml')
    await DeleteSchTask('Tolvex')
    expect(host.callsOf('Exec').map(([p, a, o]) => [p, a, (o as { convert: boolean }).convert])).toEqual([
      ['Schtasks', ['/Query', '/TN', 'Tolvex', '/XML'], true],
      ['SchTasks', ['/Create', '/F', '/TN', 'Tolvex', '/XML', 'C:\\t.xml'], true],
      ['SchTasks', ['/Delete', '/F', '/TN', 'Tolvex'], true],
    ])
  })
})

describe('XDG autostart on Linux', () => {
  const file = '/home/u/.config/autostart/Tolvex.desktop'

  it('writes, reads back and removes the autostart entry', async () => {
    await CreateSchTask('Tolvex', 'ignored.xml')
    expect(host.files.get(file)).toBe(autostartDesktopEntry(`${FAKE_BASE}/Tolvex`))
    expect(await QuerySchTask('Tolvex')).toContain('tasksch')
    await DeleteSchTask('Tolvex')
    expect(host.files.has(file)).toBe(false)
    await expect(QuerySchTask('Tolvex')).rejects.toMatch('no such file')
    expect(host.callsOf('Exec')).toEqual([])
  })

  it.each([
    ['/opt/Tolvex/tolvex', 'Exec="/opt/Tolvex/tolvex" tasksch'],
    ['/opt/my apps/$x"y`z\\w/tolvex', 'Exec="/opt/my apps/\\\\$x\\\\"y\\\\`z\\\\\\\\w/tolvex" tasksch'],
  ])('quotes %s in its Exec line', (program, line) => {
    expect(autostartDesktopEntry(program).split('\n')).toContain(line)
  })

  it.each(['../x', 'a/b', '.hidden', ''])('refuses the task name %j', async (name) => {
    await expect(CreateSchTask(name, '')).rejects.toMatch('Invalid task name')
    expect(host.callsOf('Writefile')).toEqual([])
  })
})
