// The store "profiles": the profile list and its file data/profiles.yaml.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { parse } from 'yaml'
import { Movefile, Readdir, Readfile, Writefile } from '../api'
import { showAlert } from '../kernel/feedback'
import type { Profile } from '../kernel/profile'
import { debounce, stringifyNoFolding } from '../utils'
import { transformProfileV189To190 } from '../utils/profileConversions'

export const PROFILES_FILE = 'data/profiles.yaml'
const BACKUP_FOLDER = 'data/.cache'
const BACKUP_NAME = 'profiles-backup.yaml'

/** Shows the page's alert without waiting for its button. */
function alert(title: string, text: string): void {
  void showAlert(title, text).catch(() => {})
}

function readList(text: string, file: string): any[] {
  const value = parse(text)
  if (value === null || value === undefined) return []
  if (!Array.isArray(value)) throw `${file}: not a list of profiles`
  return value
}

export const useProfilesStore = defineStore('profiles', () => {
  const profiles = ref<Profile[]>([])

  const saveProfiles = debounce(async () => {
    await Writefile(PROFILES_FILE, stringifyNoFolding(profiles.value))
  }, 100)

  async function setupProfiles(): Promise<void> {
    let text = ''
    try {
      text = await Readfile(PROFILES_FILE)
    } catch {
      text = ''
    }
    const list = readList(text, PROFILES_FILE)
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
        list.push(...readList(await Readfile(backupPath), backupPath).map(transformProfileV189To190))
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

  async function addProfile(profile: Profile): Promise<void> {
    profiles.value.push(profile)
    try {
      await saveProfiles()
    } catch (e) {
      const at = profiles.value.lastIndexOf(profile)
      if (at >= 0) profiles.value.splice(at, 1)
      throw e
    }
  }

  async function editProfile(id: string, profile: Profile): Promise<void> {
    const at = profiles.value.findIndex((p) => p.id === id)
    if (at < 0) return
    const old = profiles.value[at]
    profiles.value[at] = profile
    try {
      await saveProfiles()
    } catch (e) {
      const now = profiles.value.indexOf(profile)
      if (now >= 0) profiles.value[now] = old
      throw e
    }
  }

  async function deleteProfile(id: string): Promise<void> {
    const at = profiles.value.findIndex((p) => p.id === id)
    if (at < 0) return
    const [removed] = profiles.value.splice(at, 1)
    try {
      await saveProfiles()
    } catch (e) {
      profiles.value.splice(Math.min(at, profiles.value.length), 0, removed)
      throw e
    }
  }

  function getProfileById(id: string): Profile | undefined {
    return profiles.value.find((p) => p.id === id)
  }

  return { profiles, setupProfiles, saveProfiles, addProfile, editProfile, deleteProfile, getProfileById }
})
