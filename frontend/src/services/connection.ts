// The main screen's connection: connect, disconnect and restart around the core's
// life cycle, the 4000 ms spinner hold, and the traffic feed. A press while a
// connect is on its way cancels it; a press during a disconnect connects once the
// core is down. One per page, so the
// key view of the side menu can disconnect what the main screen connected.
import { reactive, watch } from 'vue'
import { useKeyProfile } from '../composables/useKeyProfile'
import { t } from '../lang'
import { useStoreById, useKernelApi } from './stores'
import { message, messages } from './message'
import { telemetry } from './telemetry'
import { toast } from './toast'
import { createTrafficFeed } from './trafficFeed'
import { CANCELLED } from '../stores/kernelApi'
import { errorText, failureMessage } from '../utils/errors'

export const SPINNER_HOLD_MS = 4000
/** Presses of the connect button closer together than this are one press (a double-click). */
export const DOUBLE_PRESS_MS = 500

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
  // Every connect, disconnect and restart is one attempt; a newer one makes the steps of an
  // older one that are still on their way change nothing on screen.
  let attempt = 0
  // A connect between its click and the screen saying "connected".
  let connecting = false
  let stopping: Promise<void> | undefined
  let spinnerTimer: ReturnType<typeof setTimeout> | undefined
  let lastPress = -Infinity
  // Our own stops and restarts end the core on purpose; only other ends count as a lost connection.
  let ownStops = 0

  function firstProfile() {
    return profiles.profiles?.[0]
  }

  function stopSpinner(): void {
    if (spinnerTimer !== undefined) clearTimeout(spinnerTimer)
    spinnerTimer = undefined
  }

  async function connect(): Promise<void> {
    const mine = ++attempt
    const isMine = () => mine === attempt
    stopSpinner()
    connecting = true
    state.starting = true
    const clicked = Date.now()
    try {
      // A press during a disconnect connects once the core is down.
      if (stopping) await stopping
      if (!isMine()) return
      await key.updateConfigFromServer()
      if (!isMine()) return
      await kernel.startKernel()
      if (!isMine()) return
      // A core that ended before its launch was told (a configuration it refuses at once).
      if (!coreAlive()) {
        state.starting = false
        noticeCoreStopped()
        return
      }
      state.connected = true
      feed.start()
      const info = await telemetry.getProfileInfo(firstProfile())
      telemetry.logEvent('vpn_connected', {
        connection_time: Date.now() - clicked,
        server_ip: info.serverIP,
        server_name: info.sni,
      })
    } catch (e) {
      // A stop cancelled this start: the stop says what the screen shows.
      if (!isMine()) return
      if (e === CANCELLED) {
        state.starting = false
        return
      }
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
    } finally {
      if (isMine()) connecting = false
    }
    spinnerTimer = setTimeout(() => {
      spinnerTimer = undefined
      if (isMine()) state.starting = false
    }, SPINNER_HOLD_MS)
  }

  function disconnect(): Promise<void> {
    const mine = ++attempt
    stopSpinner()
    connecting = false
    const run = (async () => {
      ownStops++
      try {
        await kernel.stopKernel()
        state.connected = false
        feed.stop()
        if (mine === attempt) state.starting = false
      } catch (e) {
        if (mine === attempt) state.starting = false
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
        ownStops--
      }
    })()
    stopping = run
    void run.finally(() => {
      if (stopping === run) stopping = undefined
    })
    return run
  }

  async function restart(): Promise<void> {
    const mine = ++attempt
    stopSpinner()
    ownStops++
    try {
      await kernel.restartKernel(undefined, false)
    } catch (e) {
      if (mine !== attempt) return
      // The old core is down and the new one did not start: the screen must not claim a connection.
      if (!kernel.loading && settings.app?.kernel?.running !== true) {
        state.connected = false
        state.starting = false
        feed.stop()
      }
      if (e === CANCELLED) return
      console.error(e)
      message.error(errorText(e))
      telemetry.logAnalyticsError('desktop_restart_kernel', { message: failureMessage(e) ?? 'Failed to restart kernel' })
    } finally {
      ownStops--
    }
  }

  /** The connect button. A second press within 500 ms of the first is the same press. */
  function toggle(): Promise<void> {
    const now = Date.now()
    if (now - lastPress < DOUBLE_PRESS_MS) return Promise.resolve()
    lastPress = now
    // A press while connecting cancels the connect.
    return state.connected || connecting ? disconnect() : connect()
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
      if (state.connected) await restart()
    } catch (e) {
      console.error(e)
      toast.error(failureMessage(e) ?? 'Failed to configure profile')
    }
  }

  async function deleteKey(): Promise<void> {
    try {
      await key.deleteProfile()
      if (state.connected || connecting) await disconnectAfterDelete()
    } catch (e) {
      console.error(e)
      toast.error(failureMessage(e) ?? 'Failed to delete profile')
    }
  }

  async function disconnectAfterDelete(): Promise<void> {
    await disconnect()
    state.connected = false
    feed.stop()
  }

  // A core that ends by itself (crash, fatal error, killed) while the screen says
  // "VPN enabled" would leave the user unprotected without knowing it. The core is
  // alive while it launches (loading) and once it said it started (running).
  function coreAlive(): boolean {
    return kernel.loading === true || settings.app?.kernel?.running === true
  }
  function noticeCoreStopped(): void {
    // The core's fatal line is already on screen as a message: one notice is enough.
    if (!messages.some((m) => m.icon === 'error' && m.content.includes('FATAL'))) toast.error(t('home.coreStopped'))
  }
  watch(coreAlive, (alive) => {
    if (alive || ownStops > 0 || !state.connected) return
    attempt++
    stopSpinner()
    state.connected = false
    state.starting = false
    feed.stop()
    noticeCoreStopped()
  })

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
