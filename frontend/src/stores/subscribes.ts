// The store "subscribes": remote server lists and their file data/subscribes.yaml.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { parse as parseYAML } from 'yaml'
import { HttpGet, Readfile, Writefile } from '../api'
import { setProfileSourcesPart } from '../kernel/sources'
import { debounce, getUserAgent, isValidBase64, omitArray, sampleID, stringifyNoFolding } from '../utils'
import { listOperations, readListFile, updateItem, updateItems } from '../utils/listFile'
import { usePluginsStore } from './plugins'

export const SUBSCRIBES_FILE = 'data/subscribes.yaml'
export const SAVE_DELAY_MS = 500

export interface SubscriptionProxy {
  id: string
  tag: string
  type: string
}

export interface Subscription {
  id: string
  name: string
  upload: number
  download: number
  total: number
  expire: number
  updateTime: number
  type: 'Http' | 'File' | 'Manual'
  url: string
  website: string
  path: string
  include: string
  exclude: string
  includeProtocol: string
  excludeProtocol: string
  proxyPrefix: string
  disabled: boolean
  inSecure: boolean
  userAgent: string
  proxies: SubscriptionProxy[]
  updating?: boolean
}

type Server = Record<string, any>

// Numbers may carry a sign and decimal or exponent notation; expire is digits only.
const NUM = '([+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?)'
const USER_INFO = new RegExp(`upload=${NUM};\\s*download=${NUM};\\s*total=${NUM};\\s*expire=(\\d+)\\s*(?:;|$)`)

/** The counters of a "Subscription-Userinfo" header; zeros when it is missing or of another form. */
export function parseUserInfo(header: string | undefined): Pick<Subscription, 'upload' | 'download' | 'total' | 'expire'> {
  const m = USER_INFO.exec(header ?? '')
  if (!m) return { upload: 0, download: 0, total: 0, expire: 0 }
  return { upload: Number(m[1]), download: Number(m[2]), total: Number(m[3]), expire: Number(m[4]) * 1000 }
}

function headerValue(headers: Record<string, string | string[]>, name: string): string | undefined {
  for (const [k, v] of Object.entries(headers ?? {})) {
    if (k.toLowerCase() === name.toLowerCase()) return Array.isArray(v) ? v[0] : v
  }
  return undefined
}

/** The server list of a subscription's text, in the order: sing-box JSON, YAML, Base64, a plain list (Manual). */
export function parseSubscriptionText(text: string, type: Subscription['type']): Server[] {
  let json: unknown
  let isJson = false
  try {
    json = JSON.parse(text)
    isJson = true
  } catch {
    isJson = false
  }
  if (isJson && json && typeof json === 'object' && Array.isArray((json as Server).outbounds)) return (json as Server).outbounds
  try {
    const yaml = parseYAML(text)
    if (yaml && typeof yaml === 'object' && Array.isArray((yaml as Server).proxies)) return (yaml as Server).proxies
  } catch {
    // not YAML either
  }
  if (isValidBase64(text)) return [{ base64: text }]
  if (type === 'Manual' && isJson && Array.isArray(json)) return json as Server[]
  throw 'Not a valid subscription data'
}

function passes(expression: string, value: unknown, whenMatched: boolean): boolean {
  if (!expression) return true
  return new RegExp(expression).test(String(value ?? '')) === whenMatched
}

/** The filters and the prefix of a non-manual subscription applied to its servers. */
export function filterServers(servers: Server[], sub: Pick<Subscription, 'include' | 'exclude' | 'includeProtocol' | 'excludeProtocol' | 'proxyPrefix'>): Server[] {
  const kept = servers.filter(
    (s) =>
      passes(sub.include, s.tag, true) &&
      passes(sub.exclude, s.tag, false) &&
      passes(sub.includeProtocol, s.type, true) &&
      passes(sub.excludeProtocol, s.type, false),
  )
  if (!sub.proxyPrefix) return kept
  return kept.map((s) => (String(s.tag ?? '').startsWith(sub.proxyPrefix) ? s : { ...s, tag: sub.proxyPrefix + (s.tag ?? '') }))
}

export const useSubscribesStore = defineStore('subscribes', () => {
  const subscribes = ref<Subscription[]>([])

  const saveSubscribes = debounce(async () => {
    await Writefile(SUBSCRIBES_FILE, stringifyNoFolding(omitArray(subscribes.value as any[], ['updating'])))
  }, SAVE_DELAY_MS)

  const ops = listOperations<Subscription>(() => subscribes.value, () => saveSubscribes())

  async function setupSubscribes(): Promise<void> {
    subscribes.value = await readListFile<Subscription>(SUBSCRIBES_FILE)
  }

  async function fetchText(s: Subscription): Promise<{ text: string; userInfo?: string }> {
    if (s.type === 'Manual') return { text: await Readfile(s.path) }
    if (s.type === 'File') return { text: await Readfile(s.url) }
    const res = await HttpGet(s.url, { 'User-Agent': s.userAgent || getUserAgent() }, { Insecure: !!s.inSecure })
    const text = typeof res.body === 'string' ? res.body : JSON.stringify(res.body)
    return { text, userInfo: headerValue(res.headers, 'Subscription-Userinfo') }
  }

  // One subscription's update, without saving the list.
  async function update(s: Subscription): Promise<void> {
    const { text, userInfo } = await fetchText(s)
    let servers = parseSubscriptionText(text, s.type)
    servers = await usePluginsStore().onSubscribeTrigger(servers, s)
    if (servers.some((x) => x && x.name !== undefined && x.tag === undefined) || servers[0]?.base64 !== undefined) {
      throw 'You need to install the [节点转换] plugin first'
    }
    if (s.type !== 'Manual') servers = filterServers(servers, s)
    await Writefile(s.path, JSON.stringify(servers, null, 2))

    const earlier = new Map((s.proxies ?? []).map((p) => [p.tag, p.id]))
    Object.assign(s, parseUserInfo(userInfo), {
      updateTime: Date.now(),
      proxies: servers.map((x) => ({ id: earlier.get(x.tag) ?? sampleID(), tag: x.tag, type: x.type })),
    })
  }

  function usable(id: string): Subscription {
    const s = ops.get(id)
    if (!s) throw `${id} Not Found`
    if (s.disabled) throw `${s.name} Disabled`
    return s
  }

  async function updateSubscribe(id: string): Promise<string> {
    const s = usable(id)
    await updateItem(s, update, () => saveSubscribes())
    return `Subscription [${s.name}] updated successfully.`
  }

  async function updateSubscribes(): Promise<void> {
    await updateItems(subscribes.value, update, () => saveSubscribes())
  }

  async function importSubscribe(name: string, url: string): Promise<void> {
    const id = sampleID()
    await ops.add({
      id,
      name,
      upload: 0,
      download: 0,
      total: 0,
      expire: 0,
      updateTime: 0,
      type: 'Http',
      url,
      website: '',
      path: `data/subscribes/${id}.json`,
      include: '',
      exclude: '',
      includeProtocol: '',
      excludeProtocol: 'direct|reject|selector|urltest|block|dns|shadowsocksr',
      proxyPrefix: '',
      disabled: false,
      inSecure: false,
      userAgent: '',
      proxies: [],
    })
  }

  setProfileSourcesPart({ getSubscription: (id) => ops.get(id) })

  return {
    subscribes,
    setupSubscribes,
    saveSubscribes,
    addSubscribe: ops.add,
    editSubscribe: ops.edit,
    deleteSubscribe: ops.remove,
    getSubscribeById: ops.get,
    updateSubscribe,
    updateSubscribes,
    importSubscribe,
  }
})
