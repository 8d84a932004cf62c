// The store "rulesets": routing rule lists and their file data/rulesets.yaml.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { Copyfile, Download, FileExists, HttpGet, Makedir, Movefile, Readfile, Removefile, Writefile } from '../api'
import { setProfileSourcesPart } from '../kernel/sources'
import { debounce, omitArray, stringifyNoFolding } from '../utils'
import { errorText, refuseErrorStatus } from '../utils/errors'
import { listOperations, readListFile, updateItem, updateItems } from '../utils/listFile'

export const RULESETS_FILE = 'data/rulesets.yaml'
const SAVE_DELAY_MS = 500

export interface Ruleset {
  id: string
  tag: string
  type: 'Http' | 'File' | 'Manual'
  format: 'source' | 'binary'
  url: string
  path: string
  count: number
  updateTime: number
  disabled: boolean
  updating?: boolean
}

type Rule = Record<string, unknown>

const emptyRuleset = () => ({ version: 1, rules: [] as Rule[] })

/** The rule set in `text`; with `detailed`, a JSON syntax error is named after the message. */
function parseRuleset(text: string, detailed = false): { rules: Rule[] } & Record<string, unknown> {
  let value: any
  let reason = ''
  try {
    value = JSON.parse(text)
  } catch (e) {
    value = undefined
    reason = e instanceof Error ? e.message : String(e)
  }
  if (!value || typeof value !== 'object' || Array.isArray(value) || !Array.isArray(value.rules))
    throw detailed && reason ? `Not a valid ruleset data: ${reason}` : 'Not a valid ruleset data'
  return value
}

/** Over all rules: a list value counts its length, any other value one. */
export function countRules(rules: unknown[]): number {
  let count = 0
  for (const rule of rules) {
    if (!rule || typeof rule !== 'object') continue
    for (const v of Object.values(rule)) count += Array.isArray(v) ? v.length : 1
  }
  return count
}

const MERGED_KEYS = ['domain', 'ip_cidr', 'process_path'] as const

/**
 * Merges the rules' domains, else IP ranges, else process paths into the first rule of
 * "data/rulesets/<name>.json" without duplicates.
 */
export async function addToRuleSet(name: string, rules: Rule[]): Promise<void> {
  // The name becomes a file name: it must stay inside the rule-set folder.
  if (!name || /[\\/]/.test(name) || name === '.' || name === '..') throw `Invalid rule set name: ${name}`
  const path = `data/rulesets/${name}.json`
  let ruleset: { rules: Rule[] } = emptyRuleset()
  // Only a missing file starts empty: one that cannot be read or parsed is the user's rules, kept
  // as they are, and the caller hears why.
  if (await FileExists(path)) {
    try {
      ruleset = parseRuleset(await Readfile(path), true)
    } catch (e) {
      throw `${path}: ${errorText(e)}`
    }
  }
  if (ruleset.rules.length === 0 || !ruleset.rules[0] || typeof ruleset.rules[0] !== 'object') ruleset.rules[0] = {}
  const first = ruleset.rules[0]
  for (const rule of rules) {
    const key = MERGED_KEYS.find((k) => rule?.[k] !== undefined)
    if (!key) continue
    const given = [rule[key]].flat()
    const target = Array.isArray(first[key]) ? (first[key] as unknown[]) : first[key] !== undefined ? [first[key]] : []
    for (const v of given) if (!target.includes(v)) target.push(v)
    first[key] = target
  }
  await Writefile(path, JSON.stringify({ version: 1, rules: ruleset.rules }, null, 2))
}

const RULE_SET_KEPT = 'the rule set was kept'

/**
 * Fetches a binary rule set beside its file and puts it in place only when the server answered
 * with success: the host saves whatever body comes, and an error page must not replace the rule
 * set the core loads.
 */
async function downloadBinary(r: Ruleset): Promise<void> {
  const part = r.path + '.download'
  try {
    const { status } = await Download(r.url, part)
    refuseErrorStatus(r.tag, r.url, status, RULE_SET_KEPT)
    await Movefile(part, r.path)
  } catch (e) {
    await Removefile(part).catch(() => {})
    throw e
  }
}

export const useRulesetsStore = defineStore('rulesets', () => {
  const rulesets = ref<Ruleset[]>([])

  const saveRulesets = debounce(async () => {
    await Writefile(RULESETS_FILE, stringifyNoFolding(omitArray(rulesets.value as any[], ['updating'])))
  }, SAVE_DELAY_MS)

  const ops = listOperations<Ruleset>(() => rulesets.value, () => saveRulesets())

  async function setupRulesets(): Promise<void> {
    rulesets.value = await readListFile<Ruleset>(RULESETS_FILE)
  }

  async function update(r: Ruleset): Promise<void> {
    if (r.format === 'binary') {
      if (r.type === 'File' && r.url !== r.path) {
        // Copyfile makes no folders; Download and Writefile do.
        const folder = r.path.replace(/[\\/][^\\/]*$/, '')
        if (folder !== r.path && folder !== '') await Makedir(folder)
        await Copyfile(r.url, r.path)
      } else if (r.type === 'Http') {
        await downloadBinary(r)
      }
    } else {
      let text: string
      let write = false
      if (r.type === 'File') {
        text = await Readfile(r.url)
        write = r.url !== r.path
      } else if (r.type === 'Http') {
        const { status, body } = await HttpGet(r.url)
        refuseErrorStatus(r.tag, r.url, status, RULE_SET_KEPT)
        text = typeof body === 'string' ? body : JSON.stringify(body)
        write = true
      } else if (await FileExists(r.path)) {
        text = await Readfile(r.path)
      } else {
        text = JSON.stringify(emptyRuleset())
        write = true
      }
      const ruleset = parseRuleset(text)
      r.count = countRules(ruleset.rules)
      if (write) await Writefile(r.path, JSON.stringify(ruleset, null, 2))
    }
    r.updateTime = Date.now()
  }

  async function updateRuleset(id: string): Promise<string> {
    const r = ops.get(id)
    if (!r) throw `${id} Not Found`
    if (r.disabled) throw `${r.tag} Disabled`
    await updateItem(r, update, () => saveRulesets())
    return `Ruleset [${r.tag}] updated successfully.`
  }

  async function updateRulesets(): Promise<void> {
    await updateItems(rulesets.value, update, () => saveRulesets())
  }

  setProfileSourcesPart({ getRuleset: (id) => ops.get(id) })

  return {
    rulesets,
    setupRulesets,
    saveRulesets,
    addRuleset: ops.add,
    editRuleset: ops.edit,
    deleteRuleset: ops.remove,
    getRulesetById: ops.get,
    updateRuleset,
    updateRulesets,
  }
})
