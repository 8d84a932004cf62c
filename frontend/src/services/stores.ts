// The stores the frame uses, by their Pinia id, with their own types: a
// renamed store operation fails the type check instead of doing nothing.
// Tests put a scripted stand-in in place of one id.
import { useAppStore } from '../stores/app'
import { useAppSettingsStore } from '../stores/appSettings'
import { useEnvStore } from '../stores/env'
import { useKernelApiStore } from '../stores/kernelApi'
import { usePluginsStore } from '../stores/plugins'
import { useProfilesStore } from '../stores/profiles'
import { useRulesetsStore } from '../stores/rulesets'
import { useScheduledTasksStore } from '../stores/scheduledtasks'
import { useSubscribesStore } from '../stores/subscribes'

const stores = {
  app: useAppStore,
  'app-settings': useAppSettingsStore,
  env: useEnvStore,
  kernelApi: useKernelApiStore,
  plugins: usePluginsStore,
  profiles: useProfilesStore,
  rulesets: useRulesetsStore,
  scheduledtasks: useScheduledTasksStore,
  subscribes: useSubscribesStore,
}

export type StoreId = keyof typeof stores
export type StoreOf<Id extends StoreId> = ReturnType<(typeof stores)[Id]>

const overrides = new Map<StoreId, object>()

/** Tests put a scripted store in place of one id; undefined puts the real one back. */
export function overrideStore(id: StoreId, store: object | undefined): void {
  if (store) overrides.set(id, store)
  else overrides.delete(id)
}

export function useStoreById<Id extends StoreId>(id: Id): StoreOf<Id> {
  return (overrides.get(id) ?? stores[id]()) as StoreOf<Id>
}

/** The core's life cycle as the main screen uses it. */
export const useKernelApi = () => useStoreById('kernelApi')
