import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, expect, it } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { i18n, setLocale } from '../lang'
import { buildRoutes } from '../router'
import { useAppSettingsStore } from '../stores/appSettings'
import { installFakeHost } from '../test/fakeHost'
import NavigationBar from './NavigationBar.vue'

beforeEach(() => {
  installFakeHost().files.set('data/user.yaml', 'lang: ru\n')
  setActivePinia(createPinia())
})
afterEach(() => {
  setLocale('ru')
  document.body.innerHTML = ''
})

it('the language row follows the setting, also when the tray changes it', async () => {
  const settings = useAppSettingsStore()
  await settings.setupAppSettings()
  const router = createRouter({ history: createMemoryHistory(), routes: buildRoutes() })
  const wrapper = mount(NavigationBar, { global: { plugins: [i18n, router] }, attachTo: document.body })
  await flushPromises()
  const name = () => wrapper.get('[data-testid="nav-lang"]').text()
  expect(name()).toBe('Русский')
  // What the tray's language entry calls.
  await settings.setLanguage('en')
  await flushPromises()
  expect(name()).toBe('English')
  await wrapper.get('[data-testid="nav-lang"]').trigger('click')
  await wrapper.get('[data-testid="lang-ru"]').trigger('click')
  await flushPromises()
  expect(settings.app.lang).toBe('ru')
  expect(name()).toBe('Русский')
  wrapper.unmount()
})
