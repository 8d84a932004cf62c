import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import SharePopup from '../components/SharePopup.vue'
import { useKeyProfile } from '../composables/useKeyProfile'
import { KEY_LINK, settle, UUID } from '../kernel/testFixtures'
import { i18n, setLocale } from '../lang'
import { useProfilesStore } from '../stores/profiles'
import { installFakeHost, type FakeHost } from '../test/fakeHost'
import { forgetBotLink, inviteLinkFor, isOwnKey } from './share'
import { toastState } from './toast'

const BOT = 'https://t.me/tolvex_test_bot'
const keyProfile = (server: Record<string, unknown>) => ({ name: 'k', outbounds: [{ outbounds: [server] }] })

let host: FakeHost
let wrapper: VueWrapper | undefined

beforeEach(() => {
  vi.useFakeTimers()
  host = installFakeHost()
  host.answer('GetBuildSettings', () => ({ botLink: BOT }))
  forgetBotLink()
  setActivePinia(createPinia())
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  setLocale('ru')
  vi.advanceTimersByTime(60000)
  vi.useRealTimers()
})

describe('own key', () => {
  it.each([
    ['the service names its keys with "tolvex"', keyProfile({ tag_name: 'Tolvex-DE' }), false, true],
    ['a key of another provider', keyProfile({ tag_name: 'my-server' }), true, false],
    ['no profile keeps what was known', undefined, true, true],
    ['a key without a name keeps what was known', keyProfile({ uuid: UUID }), true, true],
    ['an empty name keeps what was known', keyProfile({ tag_name: '' }), false, false],
  ])('%s', (_what, profile, previous, expected) => {
    expect(isOwnKey(profile, previous)).toBe(expected)
  })
})

describe('invite link', () => {
  it.each([
    ['an own key gets its invite code', UUID, true, () => ({ invite_code: 'ABC123', uuid: UUID }), `${BOT}?start=ABC123`],
    ['no user id: the bare bot link', '', true, null, BOT],
    ['a foreign key: the bare bot link', UUID, false, null, BOT],
    [
      'a failed call: an empty start value',
      UUID,
      true,
      () => {
        throw new Error('500: internal')
      },
      `${BOT}?start=`,
    ],
    ['a code is sent as one query value', UUID, true, () => ({ invite_code: 'a&b c' }), `${BOT}?start=a%26b%20c`],
  ])('%s', async (_what, uuid, own, answer, expected) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    if (answer) host.answer('GetInviteCode', answer)
    expect(await inviteLinkFor(uuid, own, BOT)).toBe(expected)
    // The service is asked only for an own key with a user id.
    expect(host.callsOf('GetInviteCode')).toEqual(answer ? [[uuid]] : [])
  })
})

async function openPopup() {
  wrapper = mount(SharePopup, { props: { open: false }, global: { plugins: [i18n] }, attachTo: document.body })
  await wrapper.setProps({ open: true })
  await flushPromises()
}

const q = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)
const link = () => (q('share-link') as HTMLInputElement).value

describe('share popup', () => {
  beforeEach(() => setLocale('en'))

  it('an own key: the link with the invite code, both texts, copy shows the toast; each opening asks again', async () => {
    let code = 'FIRST'
    host.answer('GetInviteCode', () => ({ invite_code: code, uuid: UUID }))
    await settle(useKeyProfile().saveProfile(KEY_LINK))
    await openPopup()
    expect(link()).toBe(`${BOT}?start=FIRST`)
    expect(q('share-subtitle')!.textContent).toBe('Send your friend a link and extend your VPN key for 20 days.')
    expect(q('share-text')).not.toBeNull()
    expect((q('share-button') as HTMLButtonElement).disabled).toBe(false)

    const copied: string[] = []
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void copied.push(t) } })
    q('share-button')!.click()
    await flushPromises()
    q('share-copy')!.click()
    await flushPromises()
    expect(copied).toEqual([`${BOT}?start=FIRST`, `${BOT}?start=FIRST`])
    expect(toastState).toMatchObject({ isVisible: true, type: 'success', message: 'Link copied to clipboard' })
    // The popup draws the toast itself, above its mask.
    expect(document.querySelector('.modal-mask [data-testid="toast"]')).not.toBeNull()

    await wrapper!.setProps({ open: false })
    code = 'SECOND'
    await wrapper!.setProps({ open: true })
    await flushPromises()
    expect(link()).toBe(`${BOT}?start=SECOND`)
    expect(host.callsOf('GetInviteCode')).toEqual([[UUID], [UUID]])
  })

  it('a foreign key: the bare bot link, the other subtitle, no closing line, no call', async () => {
    await settle(useKeyProfile().saveProfile(KEY_LINK.replace('#Tolvex-DE', '#my-server')))
    await openPopup()
    expect(link()).toBe(BOT)
    expect(q('share-subtitle')!.textContent).toBe('Send your friends a link and surprise them with a stable VPN application.')
    expect(q('share-text')).toBeNull()
    expect(host.callsOf('GetInviteCode')).toEqual([])
  })

  it('the button waits while the link loads; a key change while open loads the link again', async () => {
    let release: (v: unknown) => void = () => {}
    host.answer('GetInviteCode', () => new Promise((r) => (release = r)))
    await settle(useKeyProfile().saveProfile(KEY_LINK))
    await openPopup()
    expect((q('share-button') as HTMLButtonElement).disabled).toBe(true)
    release({ invite_code: 'ONE' })
    await flushPromises()
    expect((q('share-button') as HTMLButtonElement).disabled).toBe(false)
    expect(link()).toBe(`${BOT}?start=ONE`)

    host.answer('GetInviteCode', () => ({ invite_code: 'FOREIGN?' }))
    await settle(useKeyProfile().saveProfile(KEY_LINK.replace('#Tolvex-DE', '#my-server')))
    await flushPromises()
    expect(link()).toBe(BOT)
    expect(q('share-text')).toBeNull()
    expect(useProfilesStore().profiles).toHaveLength(1)
  })
})
