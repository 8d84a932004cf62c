// The stores the frame needs, found by their Pinia id among the modules of
// stores/. A store that has not been written yet is replaced by a stand-in that
// loads nothing, so the frame starts whatever set of stores a build carries.
import { reactive } from 'vue'

type StoreFactory = (() => Record<string, any>) & { $id?: string } // eslint-disable-line @typescript-eslint/no-explicit-any

const modules = import.meta.glob(['../stores/*.ts', '!../stores/*.test.ts'], { eager: true }) as Record<
  string,
  Record<string, unknown>
>

const factories = new Map<string, StoreFactory>()
for (const mod of Object.values(modules)) {
  for (const [name, value] of Object.entries(mod)) {
    const f = value as StoreFactory
    if (typeof f === 'function' && /^use\w+Store$/.test(name) && typeof f.$id === 'string') factories.set(f.$id, f)
  }
}

const overrides = new Map<string, Record<string, any>>() // eslint-disable-line @typescript-eslint/no-explicit-any

/** Tests put a scripted store in place of one id. */
export function overrideStore(id: string, store: Record<string, any> | undefined): void { // eslint-disable-line @typescript-eslint/no-explicit-any
  if (store) overrides.set(id, store)
  else overrides.delete(id)
}

export function hasStore(id: string): boolean {
  return factories.has(id)
}

const standIns: Record<string, () => Record<string, unknown>> = {
  env: () => reactive({ env: { os: '' }, setupEnv: async () => {} }),
  plugins: () => ({ setupPlugins: async () => {}, onStartupTrigger: async () => {}, onReadyTrigger: async () => {} }),
  subscribes: () => ({
    setupSubscribes: async () => {},
    importSubscribe: async () => {
      throw 'subscriptions are not available in this build'
    },
  }),
  rulesets: () => ({ setupRulesets: async () => {} }),
  scheduledtasks: () => ({ setupScheduledTasks: async () => {} }),
  kernelApi: () =>
    reactive({
      config: { tun: { enable: false } },
      startKernel: async () => {
        throw 'the core is not available in this build'
      },
      stopKernel: async () => {},
      restartKernel: async () => {},
      updateKernelState: async () => {},
    }),
}
const standInCache = new Map<string, Record<string, unknown>>()

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function useStoreById(id: string): Record<string, any> {
  const o = overrides.get(id)
  if (o) return o
  const f = factories.get(id)
  if (f) return f()
  let s = standInCache.get(id)
  if (!s) {
    s = (standIns[id] ?? (() => ({})))()
    standInCache.set(id, s)
  }
  return s
}

/** The core's life cycle as the main screen uses it. */
export interface KernelApi {
  /** A start is under way: launched, not yet reported started. */
  loading?: boolean
  config: { tun?: { enable?: boolean } }
  startKernel(profile?: unknown): Promise<void>
  stopKernel(): Promise<void>
  restartKernel(callback?: () => unknown, keepRuntime?: boolean): Promise<void>
  updateKernelState(): Promise<void>
}

export const useKernelApi = () => useStoreById('kernelApi') as unknown as KernelApi
