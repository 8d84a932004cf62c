// Starting the program at log-on. Windows: a Task Scheduler task (the XML below,
// managed with schtasks). Linux: an XDG autostart entry, "<name>.desktop" in the
// autostart folder beside the application-data folder (~/.config/autostart).
import { Exec, GetAppDataPath, GetEnv, Readfile, Removefile, Writefile } from '../api'
import { APP_TITLE } from './constants'

function xmlEscape(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
}

/** The Task Scheduler definition that starts `program` with "tasksch" `delay` seconds after log-on. */
export function taskSchXml(program: string, delay = 30): string {
  return `<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>${xmlEscape(APP_TITLE)} at startup</Description>
    <URI>\\${xmlEscape(APP_TITLE)}</URI>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
      <Delay>PT${Math.max(0, Math.floor(Number(delay) || 0))}S</Delay>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>false</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>true</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
    <ExecutionTimeLimit>PT72H</ExecutionTimeLimit>
    <Priority>7</Priority>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>${xmlEscape(program)}</Command>
      <Arguments>tasksch</Arguments>
    </Exec>
  </Actions>
</Task>
`
}

/** `basePath` + "\" + `appName`: the program the task starts. */
export async function getTaskSchXmlString(delay = 30): Promise<string> {
  const env = await GetEnv()
  return taskSchXml(`${env.basePath}\\${env.appName}`, delay)
}

// Desktop-entry Exec quoting: inside double quotes, " ` $ \ take a backslash,
// and the entry's own string escaping doubles every backslash again.
function desktopExecArg(arg: string): string {
  const quoted = '"' + arg.replace(/(["`$\\])/g, '\\$1') + '"'
  return quoted.replace(/\\/g, '\\\\')
}

/** The XDG autostart entry that starts `program` with "tasksch" at log-on. */
export function autostartDesktopEntry(program: string): string {
  return [
    '[Desktop Entry]',
    'Type=Application',
    `Name=${APP_TITLE}`,
    `Comment=${APP_TITLE} at startup`,
    `Exec=${desktopExecArg(program)} tasksch`,
    'Terminal=false',
    'X-GNOME-Autostart-enabled=true',
    '',
  ].join('\n')
}

async function isWindows(): Promise<boolean> {
  return (await GetEnv()).os === 'windows'
}

async function autostartPath(name: string): Promise<string> {
  // The name becomes a file name: it must stay inside the autostart folder.
  if (!name || /[\\/]/.test(name) || name.startsWith('.')) throw `Invalid task name: ${name}`
  const appData = (await GetAppDataPath()).replace(/[\\/]+$/, '')
  return `${appData.slice(0, appData.lastIndexOf('/'))}/autostart/${name}.desktop`
}

/** The task's definition; rejects when there is none. */
export async function QuerySchTask(name: string): Promise<string> {
  if (await isWindows()) return Exec('Schtasks', ['/Query', '/TN', name, '/XML'], { convert: true })
  return Readfile(await autostartPath(name))
}

/** Creates or replaces the task; on Linux the autostart entry (the XML file is Windows-only). */
export async function CreateSchTask(name: string, xmlPath: string): Promise<string> {
  if (await isWindows()) return Exec('SchTasks', ['/Create', '/F', '/TN', name, '/XML', xmlPath], { convert: true })
  const env = await GetEnv()
  return Writefile(await autostartPath(name), autostartDesktopEntry(`${env.basePath}/${env.appName}`))
}

export async function DeleteSchTask(name: string): Promise<string> {
  if (await isWindows()) return Exec('SchTasks', ['/Delete', '/F', '/TN', name], { convert: true })
  return Removefile(await autostartPath(name))
}
