// The update offer: the quiet check on the main screen's first display and the
// installation behind "Update Now". The host downloads and verifies the
// installer and hands it to its launcher; 3000 ms after that we leave, so the
// installer can replace the program.
import { reactive } from 'vue'
import { CheckForUpdates, DownloadAndInstallUpdate, ExitApp } from '../api'
import { t } from '../lang'
import { telemetry } from './telemetry'
import { toast } from './toast'
import { errorText } from '../utils/errors'

export const UPDATE_EXIT_DELAY_MS = 3000

/** What the update needs of the main screen's connection. */
export interface UpdateConnection {
  connected(): boolean
  disconnect(): Promise<void>
}

export function createUpdateFlow(connection: UpdateConnection) {
  const state = reactive({ checking: false, version: '', error: '', popupOpen: false })

  async function system() {
    const s = await telemetry.getSystemInfo()
    return { appVersion: s.appVersion, osVersion: s.osVersion }
  }

  /** The quiet check: the popup opens when a newer version exists; a failure shows nothing. */
  async function check(): Promise<void> {
    if (state.checking) return
    state.checking = true
    try {
      const info = await CheckForUpdates()
      if (info && info.version) {
        state.version = info.version
        console.log('Update available:', info)
        state.popupOpen = true
      }
    } catch (e) {
      console.error('Failed to check for updates:', e)
      telemetry.trackUpdateError(
        'check',
        e,
        { currentVersion: telemetry.appVersion(), updateChannel: 'stable', updateSource: 'api' },
        await system(),
      )
    } finally {
      state.checking = false
    }
  }

  async function leave(): Promise<void> {
    try {
      if (connection.connected()) await connection.disconnect()
    } finally {
      await ExitApp()
    }
  }

  /** "Update Now": ask again for the link, hand the installer to the host, leave once it has started. */
  async function install(): Promise<void> {
    state.error = ''
    const context = { currentVersion: telemetry.appVersion(), targetVersion: state.version }
    try {
      const info = await CheckForUpdates()
      if (!info || !info.url) {
        state.error = 'Update information not available'
        toast.error(state.error)
        telemetry.trackUpdateError('install', state.error, context)
        return
      }
      const result = await DownloadAndInstallUpdate(info.url)
      if (result?.flag) {
        toast.success(t('update.updateStartedRestartNeeded'))
        state.popupOpen = false
        setTimeout(() => void leave().catch((e) => console.error('exit after the update failed:', e)), UPDATE_EXIT_DELAY_MS)
        return
      }
      state.error = result?.data || t('update.updateFailed')
      toast.error(state.error)
      telemetry.trackUpdateError('install', state.error, { ...context, updateSource: info.url })
    } catch (e) {
      state.error = errorText(e) || t('update.updateFailed')
      toast.error(state.error)
      telemetry.trackUpdateError('install', e, context)
    }
  }

  return { state, check, install }
}

let instance: ReturnType<typeof createUpdateFlow> | undefined

/** One per page, beside the main screen's connection. */
export function useUpdateFlow(connection: UpdateConnection) {
  instance ??= createUpdateFlow(connection)
  return instance
}

/** Tests start each case from a fresh page. */
export function resetUpdateFlow(): void {
  instance = undefined
}
