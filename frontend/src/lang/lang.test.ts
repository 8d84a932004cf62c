import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { detectLanguage, formatDate, formatRelativeTime, setLocale, t } from './index'
import en from './en'
import { compileMessage } from './messageCompiler'
import ru from './ru'

function keys(table: object, prefix = ''): string[] {
  return Object.entries(table).flatMap(([k, v]) => (typeof v === 'string' ? [prefix + k] : keys(v, `${prefix}${k}.`)))
}

afterEach(() => {
  setLocale('ru')
  vi.useRealTimers()
})

describe('lookup', () => {
  it.each([
    ['en', 'update.versionFound', { version: '1.2.3' }, 'Version 1.2.3 is now available'],
    ['ru', 'update.versionFound', { version: '1.2.3' }, 'Доступна версия 1.2.3'],
    ['en', 'errors.keyInactive', {}, 'Your key is inactive.<br/>Please contact support.'],
    ['en', 'settings.lang.ru', {}, 'Russian'],
    ['en', 'plugin.on::startup', {}, 'On application start'],
    ['en', 'kernel.rules.type.domain_suffix', {}, 'Domain suffix'],
    ['en', 'no.such.key', {}, 'no.such.key'],
    ['ru', 'no.such.key', {}, 'no.such.key'],
  ])('%s %s', (lang, key, values, expected) => {
    setLocale(lang)
    expect(t(key, values)).toBe(expected)
  })

  it('a key missing from the English table shows the Russian text, without a warning', async () => {
    const { i18n } = await import('./i18n')
    const warn = vi.spyOn(console, 'warn')
    i18n.global.mergeLocaleMessage('ru', { only: { russian: 'Только по-русски' } })
    setLocale('en')
    expect(t('only.russian')).toBe('Только по-русски')
    expect(warn).not.toHaveBeenCalled()
  })

  it.each([
    ['ru', ru],
    ['en', en],
  ])('every %s text uses only the syntax the message compiler fills in: named placeholders', (_lang, table) => {
    const texts = (t: object): string[] => Object.values(t).flatMap((v) => (typeof v === 'string' ? [v] : texts(v)))
    // Linked messages ("@:key") and literals ("{'x'}") would show as written.
    const foreign = texts(table).filter((text) => /@[:.]|\{\s*'/.test(text.replace(/\{\s*[\w$]+\s*\}/g, '')))
    expect(foreign).toEqual([])
  })

  it('the English table has a text for every Russian key, and nothing else', () => {
    expect(keys(en).sort()).toEqual(keys(ru).sort())
  })
})

describe('compileMessage', () => {
  // The context the library hands a compiled message: named values by name.
  const run = (text: string, values: Record<string, unknown>) =>
    (compileMessage(text, {} as never) as (ctx: unknown) => string)({ named: (k: string) => values[k] })

  it.each([
    ['no placeholder', 'Plain <b>text</b>', {}, 'Plain <b>text</b>'],
    ['one name', 'Version {version} is out', { version: '1.2.3' }, 'Version 1.2.3 is out'],
    ['blanks inside the braces', 'v{ version }!', { version: 2 }, 'v2!'],
    ['the same name twice, another once', '{a}-{b}-{a}', { a: 'x', b: 0 }, 'x-0-x'],
    ['a missing value shows nothing', 'left {gone} right', {}, 'left  right'],
    ['null shows nothing', '[{v}]', { v: null }, '[]'],
    ['a record shows as JSON', '{v}', { v: { a: 1 } }, '{\n  "a": 1\n}'],
    ['a brace that is no placeholder stays', 'a { b } c {', { b: 'B' }, 'a B c {'],
  ])('%s', (_name, text, values, expected) => expect(run(text, values)).toBe(expected))
})

describe('detectLanguage', () => {
  it.each([
    ['ru', 'ru'],
    ['ru-RU', 'ru'],
    ['RU-ua', 'ru'],
    ['en-US', 'en'],
    ['uk-UA', 'en'],
    ['', 'en'],
  ])('%s gives %s', (language, expected) => expect(detectLanguage(language)).toBe(expected))
})

describe('formatRelativeTime', () => {
  const NOW = new Date('2026-06-15T12:00:00Z').getTime()
  const s = 1000
  const min = 60 * s
  const h = 60 * min
  const d = 24 * h

  it.each([
    ['en', 0, '0 second ago'],
    ['en', 1 * s, '1 second ago'],
    ['en', 59 * s, '59 seconds ago'],
    ['en', 60 * s, '1 minute ago'],
    ['en', 90 * min, '1 hour ago'],
    ['en', 23 * h, '23 hours ago'],
    ['en', 29 * d, '29 days ago'],
    ['en', 30 * d, '1 month ago'],
    ['en', 360 * d, '1 year ago'],
    ['en', 800 * d, '2 years ago'],
    ['en', -3 * d, '3 days later'],
    ['ru', 5 * min, '5 мин. назад'],
    ['ru', -2 * h, '2 ч спустя'],
  ])('%s, %d ms ago', (lang, ago, expected) => {
    vi.useFakeTimers({ now: NOW })
    setLocale(lang)
    expect(formatRelativeTime(NOW - ago)).toBe(expected)
  })
})

describe('formatDate', () => {
  beforeEach(() => {
    vi.useRealTimers()
  })

  it('fills every field, zero-padded, in local time', () => {
    const date = new Date(2026, 0, 5, 7, 8, 9)
    expect(formatDate(date.getTime(), 'YYYY-MM-DD HH:mm:ss')).toBe('2026-01-05 07:08:09')
    expect(formatDate(date, 'DD.MM.YYYY, HH:mm (YYYY)')).toBe('05.01.2026, 07:08 (2026)')
  })
})
