// Completion entries for an editor of plugin code: the trigger functions a
// plugin may define, and a call template for each member of `Plugins`.

export interface Completion {
  label: string
  kind: 'function' | 'snippet'
  insertText: string
  detail: string
}

const TRIGGERS: [string, string, string][] = [
  ['onRun', 'on::manual', 'async () => {\n  \n}'],
  ['onSubscribe', 'on::subscribe', 'async (proxies, subscription) => {\n  return proxies\n}'],
  ['onGenerate', 'on::generate', 'async (config, profile) => {\n  return config\n}'],
  ['onStartup', 'on::startup', 'async () => {\n  \n}'],
  ['onShutdown', 'on::shutdown', 'async () => {\n  \n}'],
  ['onReady', 'on::ready', 'async () => {\n  \n}'],
  ['onInstall', 'install', 'async () => {\n  return 0\n}'],
  ['onUninstall', 'uninstall', 'async () => {\n  return 0\n}'],
  ['onTask', 'scheduled task', 'async () => {\n  \n}'],
  ['onConfigure', 'configuration change', 'async (config, old) => {\n  \n}'],
]

export function getCompletions(members: Record<string, unknown> = {}): Completion[] {
  const triggers: Completion[] = TRIGGERS.map(([name, when, body]) => ({
    label: name,
    kind: 'snippet',
    insertText: `const ${name} = ${body}`,
    detail: `runs on ${when}`,
  }))
  const calls: Completion[] = Object.keys(members)
    .sort()
    .map((name) => {
      const v = members[name]
      const callable = typeof v === 'function'
      return {
        label: `Plugins.${name}`,
        kind: 'function',
        insertText: callable ? `Plugins.${name}()` : `Plugins.${name}`,
        detail: callable ? `${v.length} argument(s)` : typeof v,
      }
    })
  return [...triggers, ...calls]
}
