// The settings file, whatever it holds: loading never throws, and the text is never lost. It is
// either kept as it was, kept aside as user.yaml.bad, or rewritten with every key it had.
import fc from 'fast-check'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { parse, stringify } from 'yaml'
import { setLocale } from '../lang'
import { installFakeHost, type FakeHost } from '../test/fakeHost'
import { isPlainRecord } from '../utils/helpers'
import { setTrayRefresh, SETTINGS_PATH, useAppSettingsStore } from './appSettings'

let host: FakeHost

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
  setTrayRefresh(() => {})
  setLocale('ru')
})

const KNOWN = ['lang', 'theme', 'color', 'font-family', 'kernel', 'width', 'height', 'exitOnClose', 'userAgent']
const settingsText = fc.oneof(
  fc.string(),
  fc.dictionary(fc.oneof(fc.constantFrom(...KNOWN, '__proto__', 'constructor', 'toString'), fc.string()), fc.jsonValue()).map((r) => stringify(r)),
  fc.record({ color: fc.constantFrom('constructor', '__proto__', 'toString', 'hasOwnProperty', 'red', 5 as unknown as string) }).map((r) => stringify(r)),
)

describe('loading any settings file', () => {
  it('never throws and never loses what the file held', async () => {
    await fc.assert(
      fc.asyncProperty(settingsText, async (text) => {
        setActivePinia(createPinia())
        host = installFakeHost()
        host.files.set(SETTINGS_PATH, text)
        const store = useAppSettingsStore()
        await store.setupAppSettings()
        await vi.advanceTimersByTimeAsync(5000)
        const now = host.files.get(SETTINGS_PATH)
        if (now === text || host.files.get(SETTINGS_PATH + '.bad') === text || text.trim() === '') return
        // Rewritten: only a mapping may be, and every key it had is still there.
        const before = parse(text)
        expect(isPlainRecord(before)).toBe(true)
        const after = parse(now!)
        for (const k of Object.keys(before)) expect(Object.keys(after)).toContain(k)
      }),
      { seed: 20236, numRuns: 150 },
    )
  }, 120_000)
})
