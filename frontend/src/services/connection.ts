// The main screen's connection: connect, disconnect and restart around the core's
// life cycle, the 4000 ms spinner hold, and the traffic feed. One per page, so the
// key view of the side menu can disconnect what the main screen connected.
import { reactive, watch } from 'vue'
import { useKeyProfile } from '../composables/useKeyProfile'
import { t } from '../lang'
import { useStoreById, useKernelApi } from './stores'
import { message, messages } from './message'
import { telemetry } from './telemetry'
import { toast } from './toast'
import { createTrafficFeed } from './trafficFeed'
import { errorText, failureMessage } from '../utils/errors'

export const SPINNER_HOLD_MS = 4000

async function systemContext() {
  const s = await telemetry.getSystemInfo()
  return { appVersion: s.appVersion, osVersion: s.osVersion }
}

let instance: ReturnType<typeof create> | undefined

function create() {
  const state = reactive({ starting: false, connected: false })
  const key = useKeyProfile()
  const feed = createTrafficFeed()
  const kernel = useKernelApi()
  const profiles = useStoreById('profiles')
  const settings = useStoreById('app-settings')
  // Clicks while an operation runs are dropped: the screen and the core must not part ways.
  let busy = false
  // Our own stop and restart end the core on purpose; only other ends count as a lost connection.
  let ownStop = false

  function firstProfile() {
    return profiles.profiles?.[0]
  }

  async function connect(): Promise<void> {
    state.starting = true
    const clicked = Date.now()
    try {
      await key.updateConfigFromServer()
      await kernel.startKernel()
      state.connected = true
      feed.start()
      const info = await telemetry.getProfileInfo(firstProfile())
      telemetry.logEvent('vpn_connected', {
        connection_time: Date.now() - clicked,
        server_ip: info.serverIP,
        server_name: info.sni,
      })
    } catch (e) {
      console.error(e)
      toast.error(failureMessage(e) ?? 'Failed to start kernel')
      const info = await telemetry.getProfileInfo(firstProfile())
      telemetry.trackConnectionError(
        'start_failed',
        e,
        {
          protocol: info.protocol,
          serverIP: info.serverIP,
          port: info.port,
          attempt: 1,
          connectionDuration: Date.now() - clicked,
        },
        await systemContext(),
      )
      state.starting = false
      return
    }
    setTimeout(() => (state.starting = false), SPINNER_HOLD_MS)
  }

  async function disconnect(): Promise<void> {
    ownStop = true
    try {
      await kernel.stopKernel()
      state.connected = false
      feed.stop()
    } catch (e) {
      console.error(e)
      message.error(errorText(e))
      telemetry.trackOperationError(
        'stop_kernel',
        e,
        { operationStep: 'kernel_shutdown', expectedBehavior: 'clean_shutdown' },
        { processName: 'sing-box' },
        await systemContext(),
      )
    } finally {
      ownStop = false
    }
  }

  async function restart(): Promise<void> {
    ownStop = true
    try {
      await kernel.restartKernel(undefined, false)
    } catch (e) {
      console.error(e)
      message.error(errorText(e))
      telemetry.logAnalyticsError('desktop_restart_kernel', { message: failureMessage(e) ?? 'Failed to restart kernel' })
    } finally {
      ownStop = false
    }
  }

  async function exclusive(run: () => Promise<void>): Promise<void> {
    if (busy) return
    busy = true
    try {
      await run()
    } finally {
      busy = false
    }
  }

  /** The connect button. */
  function toggle(): Promise<void> {
    return exclusive(() => (state.connected ? disconnect() : connect()))
  }

  async function saveKey(link: string): Promise<void> {
    try {
      await key.saveProfile(link)
      const first = firstProfile()
      if (first) {
        key.getCurrentKey()
        telemetry.updateUserIdFromProfile(first)
      }
      await key.updateConfigFromServer()
      if (state.connected) await exclusive(restart)
    } catch (e) {
      console.error(e)
      toast.error(failureMessage(e) ?? 'Failed to configure profile')
    }
  }

  async function deleteKey(): Promise<void> {
    try {
      await key.deleteProfile()
      if (state.connected) await disconnectAfterDelete()
    } catch (e) {
      console.error(e)
      toast.error(failureMessage(e) ?? 'Failed to delete profile')
    }
  }

  async function disconnectAfterDelete(): Promise<void> {
    await exclusive(disconnect)
    state.connected = false
    feed.stop()
  }

  // A core that ends by itself (crash, fatal error, killed) while the screen says
  // "VPN enabled" would leave the user unprotected without knowing it. The core is
  // alive while it launches (loading) and once it said it started (running).
  watch(
    () => [kernel.loading === true, settings.app?.kernel?.running === true],
    ([loading, running]) => {
      if (loading || running || ownStop || !state.connected) return
      state.connected = false
      state.starting = false
      feed.stop()
      // The core's fatal line is already on screen as a message: one notice is enough.
      if (!messages.some((m) => m.icon === 'error' && m.content.includes('FATAL'))) toast.error(t('home.coreStopped'))
    },
  )

  return { state, key, traffic: feed.traffic, feed, toggle, connect, disconnect, restart, saveKey, deleteKey, disconnectAfterDelete }
}

export function useConnection() {
  if (!instance) instance = create()
  return instance
}

/** Tests start each case from a fresh page. */
export function resetConnection(): void {
  instance?.feed.stop()
  instance = undefined
}
