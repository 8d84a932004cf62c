// The message service: one current language for the whole interface, Russian as
// the fallback, and a key with no text in either table shown as the key itself.
import { createI18n } from 'vue-i18n'
import { compileMessage } from './messageCompiler'
import en from './en'
import ru from './ru'

export type Lang = 'ru' | 'en'
export const LANGUAGES: Lang[] = ['ru', 'en']

export const i18n = createI18n({
  legacy: false,
  locale: 'ru',
  fallbackLocale: 'ru',
  // Copies: messages merged in later must not change the tables themselves.
  messages: { ru: structuredClone(ru), en: structuredClone(en) },
  missingWarn: false,
  fallbackWarn: false,
  messageCompiler: compileMessage,
})

/** The text of `key` in the current language, placeholders filled from `values`. */
export function t(key: string, values: Record<string, unknown> = {}): string {
  return i18n.global.t(key, values)
}

export function currentLanguage(): string {
  return i18n.global.locale.value
}

export function setLocale(lang: string): void {
  i18n.global.locale.value = lang as Lang
}

/** "ru" when the web view's language is a Russian variant, else "en". */
export function detectLanguage(language: string = navigator.language ?? ''): Lang {
  return language.toLowerCase().startsWith('ru') ? 'ru' : 'en'
}

