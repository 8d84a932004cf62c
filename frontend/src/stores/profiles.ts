// The store "profiles": the profile list and its file data/profiles.yaml.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { Movefile, Readdir, Writefile } from '../api'
import { showAlert } from '../kernel/feedback'
import type { Profile } from '../kernel/profile'
import { debounce, stringifyNoFolding } from '../utils'
import { listOperations, readListFile } from '../utils/listFile'
import { transformProfileV189To190 } from '../utils/profileConversions'

export const PROFILES_FILE = 'data/profiles.yaml'
const BACKUP_FOLDER = 'data/.cache'
const BACKUP_NAME = 'profiles-backup.yaml'

/** Shows the page's alert without waiting for its button. */
function alert(title: string, text: string): void {
  void showAlert(title, text).catch(() => {})
}

export const useProfilesStore = defineStore('profiles', () => {
  const profiles = ref<Profile[]>([])

  const saveProfiles = debounce(async () => {
    await Writefile(PROFILES_FILE, stringifyNoFolding(profiles.value))
  }, 100)

  const ops = listOperations<Profile>(() => profiles.value, () => saveProfiles())

  async function setupProfiles(): Promise<void> {
    // Entries of an older layout are upgraded below, so the list is read untyped.
    const list = await readListFile<any>(PROFILES_FILE)
    let changed = false
    for (let i = 0; i < list.length; i++) {
      if (list[i] && typeof list[i] === 'object' && !('route' in list[i])) {
        list[i] = transformProfileV189To190(list[i])
        changed = true
      }
    }

    let backupFound = false
    try {
      const entries = await Readdir(BACKUP_FOLDER)
      backupFound = entries.some((e) => e.name === BACKUP_NAME && !e.isDir)
    } catch {
      backupFound = false
    }
    const backupPath = `${BACKUP_FOLDER}/${BACKUP_NAME}`
    if (backupFound) {
      try {
        list.push(...(await readListFile<any>(backupPath)).map(transformProfileV189To190))
        changed = true
      } catch (e) {
        // A broken backup must not keep the program from starting; it stays where it is.
        console.warn(`${backupPath} left unread:`, e)
        backupFound = false
      }
    }

    for (const profile of list) {
      for (const rule of profile?.dns?.rules ?? []) if (rule.invert === undefined) rule.invert = false
    }

    if (changed) {
      const seen = new Set<string>()
      profiles.value = list.filter((p) => !seen.has(p.id) && seen.add(p.id))
      await saveProfiles()
      // Marked done only once its profiles are safely in the profiles file.
      if (backupFound) await Movefile(backupPath, `${backupPath}.done`)
      alert('Tip', 'The old profiles have been upgraded. Please adjust manually if necessary.')
    } else {
      profiles.value = list
    }
  }

  return {
    profiles,
    setupProfiles,
    saveProfiles,
    addProfile: ops.add,
    editProfile: ops.edit,
    deleteProfile: ops.remove,
    getProfileById: ops.get,
  }
})
