// The access key as the screens see it: the one profile a pasted key becomes,
// and its refresh from the service before each connection.
import { computed, ref, watch } from 'vue'
import { GetUserConfig } from '../api'
import type { VlessServer } from '../kernel/profile'
import { t } from '../lang'
import { useProfilesStore } from '../stores/profiles'
import { VpnError } from '../utils'
import { errorText } from '../utils/errors'
import { buildVlessLink, createKeyProfile, KEY_PROFILE_ID, parseVlessLink } from '../utils/vless'

type Context = Record<string, unknown>

/** Where configuration failures are reported; the error-reporting service plugs in here. */
export interface ConfigErrorTracker {
  trackConfigError(kind: string, error: unknown, configContext: Context, systemContext: Context): void
  getSystemInfo(): Promise<{ appVersion: string; osVersion: string }> | { appVersion: string; osVersion: string }
}

const silent: ConfigErrorTracker = {
  trackConfigError() {},
  getSystemInfo: () => ({ appVersion: 'unknown', osVersion: 'unknown' }),
}

let tracker: ConfigErrorTracker = silent

export function setConfigErrorTracker(t: ConfigErrorTracker | undefined): void {
  tracker = t ?? silent
}

/** Sends a report without holding up the caller; a failing report is dropped. */
function report(kind: string, error: unknown, context: Context | (() => Promise<Context>)): void {
  void (async () => {
    const configContext = typeof context === 'function' ? await context() : context
    const system = await tracker.getSystemInfo()
    tracker.trackConfigError(kind, error, configContext, {
      appVersion: system.appVersion,
      osVersion: system.osVersion,
    })
  })().catch((e) => console.warn('error report failed:', e))
}

/** The user id as reports carry it: its SHA-256 digest in lower-case hex, never the id itself. */
async function userIdDigest(id: string): Promise<string> {
  const subtle = globalThis.crypto?.subtle
  if (!subtle) return 'unknown'
  const bytes = new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(id)))
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

/** Puts `value` into the link in place of `old`; an old value the link does not carry is set as a query parameter. */
function rewrite(link: string, old: string, value: string, param?: string): string {
  if (old !== '') return link.replace(old, () => value)
  if (!param) return link
  const hash = link.indexOf('#')
  const body = hash < 0 ? link : link.slice(0, hash)
  const name = hash < 0 ? '' : link.slice(hash)
  const q = body.indexOf('?')
  const query = new URLSearchParams(q < 0 ? '' : body.slice(q + 1))
  query.set(param, value)
  return `${q < 0 ? body : body.slice(0, q)}?${query.toString()}${name}`
}

export function useKeyProfile() {
  const store = useProfilesStore()
  const currentKey = ref('')

  const firstServer = () => store.profiles[0]?.outbounds?.[0]?.outbounds?.[0] as VlessServer | undefined
  const serverIP = computed(() => firstServer()?.server ?? '')

  function getCurrentKey(): string {
    currentKey.value = buildVlessLink(store.profiles[0])
    return currentKey.value
  }

  watch(() => store.profiles, getCurrentKey, { deep: true, immediate: true })

  async function saveProfile(link: string): Promise<boolean> {
    const configSize = typeof link === 'string' ? link.length : 0
    try {
      const key = parseVlessLink(link)
      if (!key) {
        report('invalid_vless_url', new Error('Invalid VLESS URL format'), {
          configSource: 'local',
          configFormat: 'vless',
          configSize,
          validationErrors: ['Invalid VLESS URL format'],
        })
        throw new Error('Invalid VLESS URL')
      }
      const profile = createKeyProfile(key)
      // A running core answers its controller only with the secret it was started with: a new
      // key keeps it, so the main screen's traffic and the tray still reach the core.
      const secret = store.getProfileById(KEY_PROFILE_ID)?.experimental?.clash_api?.secret
      const api = profile.experimental?.clash_api
      if (secret && api) api.secret = secret
      for (const p of [...store.profiles]) await store.deleteProfile(p.id)
      await store.addProfile(profile)
      currentKey.value = link
      return true
    } catch (e) {
      report('save_profile_failed', e, { configSource: 'local', configFormat: 'vless', configSize })
      throw e
    }
  }

  async function deleteProfile(): Promise<boolean> {
    try {
      for (const p of [...store.profiles]) await store.deleteProfile(p.id)
      currentKey.value = ''
      return true
    } catch (e) {
      report('delete_profile_failed', e, { configSource: 'local' })
      throw e
    }
  }

  async function updateConfigFromServer(): Promise<boolean> {
    try {
      if (store.profiles.length === 0) return false
      const server = firstServer()
      if (server?.type !== 'vless') return false
      const uuid = server.uuid
      let answer: Awaited<ReturnType<typeof GetUserConfig>>
      try {
        answer = await GetUserConfig(uuid)
      } catch (e) {
        const text = errorText(e)
        if (!(server.tag_name ?? '').toLowerCase().includes('tolvex')) return false
        const status = parseInt(text.split(':')[0], 10)
        if (status === 404) throw new VpnError(t('errors.keyInactive'), 404)
        report('server_error', e, async () => ({
          configSource: 'server',
          configFormat: 'vless',
          profileId: await userIdDigest(uuid),
          validationErrors: [text],
        }))
        return false
      }
      if (!answer || typeof answer !== 'object') return false
      const tls = server.tls
      // The service leaves out what it did not send; an empty value never replaces a stored one.
      const changes: Array<[old: string, value: string, param?: string]> = [
        [uuid, answer.uuid ?? ''],
        [server.server ?? '', answer.server_ip ?? ''],
        [tls?.server_name ?? '', answer.sni ?? '', 'sni'],
        [tls?.utls?.fingerprint ?? '', answer.fp ?? '', 'fp'],
        [tls?.reality?.public_key ?? '', answer.pbk ?? '', 'pbk'],
      ].filter(([old, value]) => value !== '' && value !== old) as Array<[string, string, string?]>
      if (changes.length === 0) return false
      let link = currentKey.value || getCurrentKey()
      for (const [old, value, param] of changes) link = rewrite(link, old, value, param)
      return await saveProfile(link)
    } catch (e) {
      report('update_config_failed', e, { configSource: 'server', configFormat: 'vless' })
      throw e
    }
  }

  return { currentKey, serverIP, getCurrentKey, saveProfile, deleteProfile, updateConfigFromServer }
}
