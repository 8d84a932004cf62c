import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, KeepAlive, type VNode } from 'vue'
import { createMemoryHistory, createRouter, RouterView, type Router } from 'vue-router'
import KeySuccessPopup from '../components/KeySuccessPopup.vue'
import { buildRoutes } from '../router'
import { useKeyProfile } from '../composables/useKeyProfile'
import { KEY_LINK, settle } from '../kernel/testFixtures'
import { i18n, setLocale } from '../lang'
import { DOUBLE_PRESS_MS, resetConnection, SPINNER_HOLD_MS, useConnection } from '../services/connection'
import { message, messages } from '../services/message'
import { overrideStore } from '../services/stores'
import { keySuccessOpen } from '../services/keyPopup'
import { toastState } from '../services/toast'
import { resetUpdateFlow } from '../services/update'
import { setStreamOpener, type StreamCallbacks } from '../services/trafficFeed'
import { useAppSettingsStore } from '../stores/appSettings'
import { CANCELLED } from '../stores/kernelApi'
import { useProfilesStore } from '../stores/profiles'
import { fail, installFakeHost, type FakeHost } from '../test/fakeHost'
import HomeView from './HomeView.vue'

let host: FakeHost
let wrapper: VueWrapper
let core: {
  starts: number
  stops: number
  fail?: unknown
  stopFail?: unknown
  restartFail?: unknown
  // Holds a start until released; a stop meanwhile makes it reject as the store does.
  hold?: Promise<void>
  cancelled?: boolean
  // The core ends before the launch returns (its end event overtook the launch's answer).
  endsAtOnce?: boolean
}
let streams: { callbacks?: StreamCallbacks; connects: number; disconnects: number }

const q = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const text = (id: string) => q(id)?.textContent?.trim()

beforeEach(async () => {
  vi.useFakeTimers()
  host = installFakeHost()
  setActivePinia(createPinia())
  setLocale('en')
  const settings = useAppSettingsStore()
  core = { starts: 0, stops: 0 }
  overrideStore('kernelApi', {
    config: { tun: { enable: false } },
    startKernel: async () => {
      if (core.fail) throw core.fail
      core.cancelled = false
      if (core.hold) await core.hold
      if (core.cancelled) throw CANCELLED
      core.starts++
      if (!core.endsAtOnce) settings.app.kernel = { ...settings.app.kernel, running: true }
    },
    stopKernel: async () => {
      if (core.stopFail) throw core.stopFail
      core.cancelled = true
      core.stops++
      settings.app.kernel = { ...settings.app.kernel, running: false }
    },
    restartKernel: async () => {
      core.stops++
      if (core.restartFail) {
        settings.app.kernel = { ...settings.app.kernel, running: false }
        throw core.restartFail
      }
      core.starts++
    },
    updateKernelState: async () => {},
  })
  streams = { connects: 0, disconnects: 0 }
  setStreamOpener((callbacks) => {
    streams.callbacks = callbacks
    return { connect: () => streams.connects++, disconnect: () => streams.disconnects++ }
  })
  host.answer('GetUserConfig', () => ({}))
  host.answer('CheckForUpdates', () => null)
  await useProfilesStore().setupProfiles()
})

afterEach(() => {
  wrapper?.unmount()
  resetConnection()
  resetUpdateFlow()
  keySuccessOpen.value = false
  overrideStore('kernelApi', undefined)
  setStreamOpener(undefined)
  messages.splice(0)
  vi.advanceTimersByTime(60000)
  vi.useRealTimers()
  setLocale('ru')
  document.body.innerHTML = ''
})

async function withKey() {
  await settle(useKeyProfile().saveProfile(KEY_LINK))
}

// The success popup as the frame draws it.
const keySuccess = () => h(KeySuccessPopup, { open: keySuccessOpen.value, 'onUpdate:open': (v: boolean) => (keySuccessOpen.value = v) })

// The main screen, and the success popup that the frame draws beside it.
const HomeFrame = defineComponent({ render: () => [h(HomeView), keySuccess()] })

/** Lets the popups whose code loads on first opening arrive, then the page settle. */
async function settleLoads() {
  await vi.dynamicImportSettled()
  await flushPromises()
}

async function mountHome() {
  wrapper = mount(HomeFrame, { global: { plugins: [i18n] }, attachTo: document.body })
  await settleLoads()
}

async function click(id: string) {
  q(id)!.click()
  await settleLoads()
}

describe('main screen', () => {
  it('without a key: only the logo and the quick-start button, which opens the key popup with an empty field', async () => {
    await mountHome()
    expect(q('connect')).toBeNull()
    expect(text('quick-start')).toBe('Set Up VPN')
    await click('quick-start')
    expect(q('key-popup')).not.toBeNull()
    expect((q('key-input') as HTMLInputElement).value).toBe('')
  })

  it('connect: spinner for 4000 ms after the start, address and totals at once, then "VPN enabled"; disconnect', async () => {
    await withKey()
    await mountHome()
    expect(text('connect-label')).toBe('VPN disabled')
    expect((q('key-field') as HTMLInputElement).value).toBe(KEY_LINK)
    await click('connect')
    expect(core.starts).toBe(1)
    expect(q('connect')!.dataset.state).toBe('starting')
    expect(text('server-ip')).toBe('203.0.113.7')
    expect(text('download-total')).toBe('0 B')
    expect(text('connect-label')).toBe('VPN disabled')
    streams.callbacks!.onConnections!({ downloadTotal: 1536, uploadTotal: 1048576, connections: null })
    await flushPromises()
    expect([text('download-total'), text('upload-total')]).toEqual(['1.5 KB', '1 MB'])
    await vi.advanceTimersByTimeAsync(SPINNER_HOLD_MS - 1)
    expect(q('connect')!.dataset.state).toBe('starting')
    await vi.advanceTimersByTimeAsync(1)
    expect(q('connect')!.dataset.state).toBe('connected')
    expect(text('connect-label')).toBe('VPN enabled')
    // The feed reconnects every 3000 ms.
    const before = streams.connects
    await vi.advanceTimersByTimeAsync(3000)
    expect(streams.connects).toBe(before + 1)
    await click('connect')
    expect(core.stops).toBe(1)
    expect(q('address')).toBeNull()
    expect(q('traffic')).toBeNull()
    expect(text('connect-label')).toBe('VPN disabled')
    expect(streams.disconnects).toBe(1)
  })

  it('an inactive key shows the two-line toast, stays disconnected and drops the spinner at once', async () => {
    await withKey()
    host.answer('GetUserConfig', () => {
      throw new Error('404: key inactive')
    })
    await mountHome()
    await click('connect')
    await flushPromises()
    expect(core.starts).toBe(0)
    expect(q('connect')!.dataset.state).toBe('idle')
    expect(toastState).toMatchObject({ isVisible: true, type: 'error' })
    const shown = q('toast')!.querySelector('.toast-text')!.innerHTML.replace(/<!--.*?-->| data-v-\w+=""/g, '')
    expect(shown).toBe('Your key is inactive.<br>Please contact support.')
  })

  // A failure thrown as a bare text (the host's words, in English) has no message: the user sees the fallback.
  it.each([
    ['a record without a message', 'Failed to start kernel', {}],
    ['a bare text from the store', 'Failed to start kernel', 'Choose a profile first'],
    ['the host\'s launch error', 'Failed to start kernel', 'exec: "sing-box": executable file not found in $PATH'],
    ['an error with a message', 'no route to the server', new Error('no route to the server')],
  ])('a start that fails with %s shows %j', async (_what, shown, failure) => {
    await withKey()
    core.fail = failure
    await mountHome()
    await click('connect')
    expect(toastState.message).toBe(shown)
    expect(q('connect')!.dataset.state).toBe('idle')
  })

  it('a key save that fails with a bare text shows "Failed to configure profile"', async () => {
    await mountHome()
    host.answer('Writefile', () => fail('open data/profiles.yaml: permission denied'))
    const saving = useConnection().saveKey(KEY_LINK)
    await settle(saving)
    expect(toastState).toMatchObject({ type: 'error', message: 'Failed to configure profile' })
  })

  it('a failed stop stays connected and shows the message', async () => {
    await withKey()
    await mountHome()
    await click('connect')
    core.stopFail = 'kill refused'
    await vi.advanceTimersByTimeAsync(DOUBLE_PRESS_MS)
    await click('connect')
    expect(q('address')).not.toBeNull()
    expect(messages.map((m) => [m.icon, m.content])).toEqual([['error', 'kill refused']])
  })

  it('two quick clicks start one core and leave the screen connected', async () => {
    await withKey()
    await mountHome()
    q('connect')!.click()
    q('connect')!.click()
    await flushPromises()
    expect(core).toMatchObject({ starts: 1, stops: 0 })
    expect(q('address')).not.toBeNull()
  })

  it.each([
    [DOUBLE_PRESS_MS - 1, 'one press: connected', 'starting', 0],
    [DOUBLE_PRESS_MS, 'two presses: connected, then disconnected', 'idle', 1],
  ])('a second click %i ms after the first is %s', async (gap, _what, shown, stops) => {
    await withKey()
    await mountHome()
    await click('connect')
    await vi.advanceTimersByTimeAsync(gap)
    await click('connect')
    expect(q('connect')!.dataset.state).toBe(shown)
    expect(core).toMatchObject({ starts: 1, stops })
  })

  it('a press while the start is on its way cancels it: disconnected, no spinner, no error', async () => {
    await withKey()
    await mountHome()
    let release!: () => void
    core.hold = new Promise((r) => (release = r))
    await click('connect')
    expect(q('connect')!.dataset.state).toBe('starting')
    await vi.advanceTimersByTimeAsync(DOUBLE_PRESS_MS)
    await click('connect')
    release()
    await flushPromises()
    expect(core).toMatchObject({ starts: 0, stops: 1 })
    expect(q('connect')!.dataset.state).toBe('idle')
    expect(q('address')).toBeNull()
    expect(toastState.isVisible).toBe(false)
  })

  it('connect, disconnect, connect: the second connect keeps its own spinner for 4000 ms', async () => {
    await withKey()
    await mountHome()
    await click('connect')
    await vi.advanceTimersByTimeAsync(1000)
    await click('connect')
    expect(q('connect')!.dataset.state).toBe('idle')
    await vi.advanceTimersByTimeAsync(1000)
    await click('connect')
    // The first connect's timer would have ended here; the second's has 2000 ms to go.
    await vi.advanceTimersByTimeAsync(SPINNER_HOLD_MS - 2000)
    expect(q('connect')!.dataset.state).toBe('starting')
    await vi.advanceTimersByTimeAsync(2000)
    expect(q('connect')!.dataset.state).toBe('connected')
    // And it takes its clicks: the next press disconnects.
    await click('connect')
    expect(q('connect')!.dataset.state).toBe('idle')
    expect(core).toMatchObject({ starts: 2, stops: 2 })
  })

  it('a core that ended before its launch returned leaves the screen disconnected with the notice', async () => {
    await withKey()
    await mountHome()
    core.endsAtOnce = true
    await click('connect')
    expect(q('connect')!.dataset.state).toBe('idle')
    expect(q('address')).toBeNull()
    expect(toastState).toMatchObject({ isVisible: true, type: 'error', message: 'VPN disconnected: the core stopped' })
  })

  it('a restart that fails after a new key shows disconnected with the error', async () => {
    await withKey()
    await mountHome()
    await click('connect')
    core.restartFail = 'decode config: bad key'
    wrapper.findComponent({ name: 'LazyUpdateKeyPopup' }).vm.$emit('save', KEY_LINK.replace('203.0.113.7', '203.0.113.9'))
    await vi.advanceTimersByTimeAsync(300)
    await flushPromises()
    expect(q('address')).toBeNull()
    expect(q('connect')!.dataset.state).toBe('idle')
    expect(messages.map((m) => [m.icon, m.content])).toEqual([['error', 'decode config: bad key']])
  })

  it('a core that ends by itself while connected takes the screen back to not connected, with one toast', async () => {
    await withKey()
    await mountHome()
    await click('connect')
    useAppSettingsStore().app.kernel = { ...useAppSettingsStore().app.kernel, running: false }
    await flushPromises()
    expect(q('address')).toBeNull()
    expect(q('connect')!.dataset.state).toBe('idle')
    expect(toastState).toMatchObject({ isVisible: true, type: 'error', message: 'VPN disconnected: the core stopped' })
    expect(streams.disconnects).toBe(1)
  })

  it('a core that ends with a fatal line leaves that message as the only notice', async () => {
    await withKey()
    await mountHome()
    await click('connect')
    toastState.message = ''
    message.error('FATAL[0000] start service: bind: address already in use')
    useAppSettingsStore().app.kernel = { ...useAppSettingsStore().app.kernel, running: false }
    await flushPromises()
    expect(q('address')).toBeNull()
    expect(toastState.message).toBe('')
  })

  it('deleting the key while connected stops the core and shows the quick-start layout', async () => {
    await withKey()
    await mountHome()
    await click('connect')
    const copied: string[] = []
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (t: string) => void copied.push(t) },
    })
    await click('copy')
    expect(copied).toEqual([KEY_LINK])
    expect(toastState.message).toBe('Access key copied')
    // The quick-start path is gone with a key; the popup is reached from its owner, here by its events.
    wrapper.findComponent({ name: 'LazyUpdateKeyPopup' }).vm.$emit('delete')
    await vi.advanceTimersByTimeAsync(200)
    await flushPromises()
    expect(core.stops).toBe(1)
    expect(q('quick-start')).not.toBeNull()
  })
})

describe('key popup', () => {
  it.each([
    ['not a key', 'hello', false],
    ['no "@"', 'vless://host:443?x=1', false],
    ['no "?"', 'vless://u@host:443', false],
    ['another scheme', 'vmess://u@host:443?x=1', false],
    ['a key', KEY_LINK, true],
  ])('save with %s', async (_w, pasted, accepted) => {
    host.answer('GetClipboardText', () => pasted)
    await mountHome()
    await click('quick-start')
    await click('key-paste')
    expect((q('key-input') as HTMLInputElement).value).toBe(pasted)
    await click('key-save')
    await vi.advanceTimersByTimeAsync(300)
    await flushPromises()
    if (accepted) {
      expect(q('key-success')).not.toBeNull()
      expect(q('key-popup')).toBeNull()
      expect(useProfilesStore().profiles).toHaveLength(1)
    } else {
      expect(toastState).toMatchObject({ isVisible: true, type: 'error', message: 'Enter a valid access key' })
      expect(q('key-popup')).not.toBeNull()
    }
  })
})

describe('key view of the side menu', () => {
  // The frame as App draws it: the routed views cached, so the main screen keeps its state.
  const Frame = defineComponent({
    render: () => [
      h(RouterView, null, { default: ({ Component }: { Component: VNode }) => h(KeepAlive, null, [Component]) }),
      keySuccess(),
    ],
  })
  let router: Router

  async function mountFrame() {
    router = createRouter({ history: createMemoryHistory(), routes: buildRoutes() })
    await router.push('/')
    wrapper = mount(Frame, { global: { plugins: [i18n, router] }, attachTo: document.body })
    await settleLoads()
  }

  async function toKeyView() {
    await router.push('/updatekey')
    await settleLoads()
  }

  it('saving a new key goes home with the success popup still shown; a later visit opens only the key popup', async () => {
    await withKey()
    await mountFrame()
    await toKeyView()
    expect(q('key-popup')).not.toBeNull()
    expect((q('key-input') as HTMLInputElement).readOnly).toBe(true)
    await click('key-save')
    await vi.advanceTimersByTimeAsync(300)
    expect(router.currentRoute.value.path).toBe('/')
    expect(document.querySelectorAll('[data-testid="key-success"]')).toHaveLength(1)
    expect(q('connect')).not.toBeNull()
    await click('key-continue')
    await vi.advanceTimersByTimeAsync(300)
    expect(q('key-success')).toBeNull()
    await toKeyView()
    expect(q('key-popup')).not.toBeNull()
    expect(q('key-success')).toBeNull()
  })

  it('an invalid key shows the toast on the key view and stays', async () => {
    host.answer('GetClipboardText', () => 'not a key')
    await mountFrame()
    await toKeyView()
    await click('key-paste')
    await click('key-save')
    expect(router.currentRoute.value.path).toBe('/updatekey')
    const toast = document.querySelector('.update-key-view [data-testid="toast"]') as HTMLElement
    expect(toast.dataset.visible).toBe('true')
    expect(toast.textContent).toContain('Enter a valid access key')
  })

  it('closing the popup goes home without changes', async () => {
    await withKey()
    await mountFrame()
    await toKeyView()
    await click('key-close')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/')
    expect(useProfilesStore().profiles).toHaveLength(1)
  })

  it('deleting the key while connected stops the core, goes home and shows the quick-start layout', async () => {
    await withKey()
    await mountFrame()
    await click('connect')
    await toKeyView()
    await click('key-delete')
    await click('key-confirm-delete')
    await settle(flushPromises())
    await vi.advanceTimersByTimeAsync(300)
    expect(core.stops).toBe(1)
    expect(router.currentRoute.value.path).toBe('/')
    expect(q('quick-start')).not.toBeNull()
    expect(q('key-confirm')).toBeNull()
  })
})
