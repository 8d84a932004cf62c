import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  base64Decode,
  base64Encode,
  debounce,
  deepAssign,
  formatBytes,
  getValue,
  ignoredError,
  isNumber,
  isValidBase64,
  isValidIPv4,
  isValidIPv6,
  isValidSubYAML,
  omit,
  sampleID,
  stringifyNoFolding,
} from './index'
import { errorText, failureMessage } from './errors'
import { parse } from 'yaml'

afterEach(() => {
  vi.useRealTimers()
})

describe('sampleID', () => {
  it.each([
    ['a usual fraction', 0.123456789, 'ID_4fzzzxjy'],
    ['a short fraction', 0.5, 'ID_i'],
    ['zero', 0, 'ID_'],
  ])('%s', (_name, random, expected) => {
    vi.spyOn(Math, 'random').mockReturnValue(random)
    const id = sampleID()
    expect(id.startsWith('ID_')).toBe(true)
    expect(id.length).toBeLessThanOrEqual(11)
    expect(id).toBe(expected)
  })

  it('gives fresh ids', () => {
    expect(new Set(Array.from({ length: 200 }, sampleID)).size).toBe(200)
  })
})

describe('debounce', () => {
  it('runs once with the last arguments and settles every waiting call with that run', async () => {
    vi.useFakeTimers()
    const fn = vi.fn()
    const save = debounce(fn, 1500)
    const a = save('first')
    await vi.advanceTimersByTimeAsync(1000)
    const b = save('second')
    await vi.advanceTimersByTimeAsync(1499)
    expect(fn).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    await expect(Promise.all([a, b])).resolves.toEqual([undefined, undefined])
    expect(fn.mock.calls).toEqual([['second']])
  })

  it('rejects every waiting call with the run error; a later call starts afresh', async () => {
    vi.useFakeTimers()
    let failing = true
    const save = debounce(async () => {
      if (failing) throw 'disk full'
    }, 100)
    const a = save()
    const b = save()
    const results = Promise.allSettled([a, b])
    await vi.advanceTimersByTimeAsync(100)
    expect((await results).map((r) => r.status === 'rejected' && r.reason)).toEqual(['disk full', 'disk full'])
    failing = false
    const c = save()
    await vi.advanceTimersByTimeAsync(100)
    await expect(c).resolves.toBeUndefined()
  })

  it('cancel drops the pending run and releases its callers', async () => {
    vi.useFakeTimers()
    const fn = vi.fn()
    const save = debounce(fn, 100)
    const a = save()
    save.cancel()
    await vi.advanceTimersByTimeAsync(500)
    await expect(a).resolves.toBeUndefined()
    expect(fn).not.toHaveBeenCalled()
  })
})

describe('deepAssign', () => {
  it.each([
    ['nested records merge', { a: { x: 1, y: 2 } }, [{ a: { y: 3, z: 4 } }], { a: { x: 1, y: 3, z: 4 } }],
    ['lists replace', { l: [1, 2, 3] }, [{ l: [9] }], { l: [9] }],
    ['a record replaces a plain value', { a: 1 }, [{ a: { b: 1 } }], { a: { b: 1 } }],
    ['a plain value replaces a record', { a: { b: 1 } }, [{ a: null }], { a: null }],
    ['sources apply in order', { a: 1 }, [{ a: 2 }, { a: 3, b: 1 }], { a: 3, b: 1 }],
    ['sources that are not records are skipped', { a: 1 }, [null, [1], 'x', { b: 2 }], { a: 1, b: 2 }],
    ['a target that is not a record becomes one', [1, 2], [{ a: 1 }], { a: 1 }],
    ['null target', null, [{ a: { b: 1 } }], { a: { b: 1 } }],
  ])('%s', (_name, target, sources, expected) => {
    expect(deepAssign(target, ...sources)).toEqual(expected)
  })

  it('ignores "__proto__" and a value that is the target itself', () => {
    const target: Record<string, unknown> = { a: 1 }
    const source = JSON.parse('{"__proto__": {"polluted": true}, "b": 2}')
    source.self = target
    const out = deepAssign(target, source)
    expect(out).toBe(target)
    expect(out).toEqual({ a: 1, b: 2 })
    expect(({} as Record<string, unknown>).polluted).toBeUndefined()
  })
})

describe('formatBytes', () => {
  it.each([
    [0, undefined, '0 B'],
    [1, undefined, '1 B'],
    [1023, undefined, '1023 B'],
    [1024, undefined, '1 KB'],
    [1536, undefined, '1.5 KB'],
    [1536, 0, '2 KB'],
    [1_000_000, 2, '976.56 KB'],
    [5 * 1024 ** 3, undefined, '5 GB'],
    [1.25 * 1024 ** 2, 3, '1.25 MB'],
    [1024 ** 8 * 3, undefined, '3 YB'],
    [1024 ** 9, undefined, '1024 YB'],
    // rounding up to 1024 moves to the next unit
    [1023.96, undefined, '1 KB'],
    [1024 ** 2 - 1, undefined, '1 MB'],
    [-(1024 ** 2 - 1), 2, '-1 MB'],
  ])('%d with %s places', (n, places, expected) => {
    expect(formatBytes(n, places)).toBe(expected)
  })
})

describe('Base64', () => {
  it('encodes and decodes UTF-8', () => {
    expect(base64Encode('Привет, мир')).toBe('0J/RgNC40LLQtdGCLCDQvNC40YA=')
    expect(base64Decode('0J/RgNC40LLQtdGCLCDQvNC40YA=')).toBe('Привет, мир')
  })

  it.each([
    ['text that encodes', 'dGVzdA==', true],
    ['UTF-8 text', '0J/RgNC40LLQtdGC', true],
    ['missing padding', 'dGVzdA', false],
    ['not Base64 at all', 'vless://id@host:443', false],
    ['empty', '', false],
    ['blank', '   ', false],
    ['not a text', 42, false],
    ['bytes that are not UTF-8', '/w==', false],
  ])('isValidBase64: %s', (_name, value, expected) => {
    expect(isValidBase64(value)).toBe(expected)
  })
})

describe('small checks', () => {
  it.each([
    ['1.2.3.4', true],
    ['255.255.255.255', true],
    ['256.1.1.1', false],
    ['01.2.3.4', false],
    ['1.2.3', false],
  ])('isValidIPv4 %s', (ip, expected) => expect(isValidIPv4(ip)).toBe(expected))

  it.each([
    ['::1', true],
    ['2001:db8::8a2e:370:7334', true],
    ['::ffff:1.2.3.4', true],
    ['2001:db8:::1', false],
    ['1.2.3.4', false],
    ['[::1]', false],
    ['fe80::1%eth0', false],
  ])('isValidIPv6 %s', (ip, expected) => expect(isValidIPv6(ip)).toBe(expected))

  it.each([
    [3, true],
    ['3.5', true],
    ['-2', true],
    [NaN, false],
    ['3a', false],
    ['', false],
    [null, false],
  ])('isNumber %s', (v, expected) => expect(isNumber(v)).toBe(expected))

  it('getValue, omit, ignoredError, isValidSubYAML', () => {
    expect(getValue({ a: { b: { c: 5 } } }, 'a.b.c')).toBe(5)
    expect(getValue({ a: null }, 'a.b')).toBeUndefined()
    expect(omit({ a: 1, b: 2, c: 3 }, ['a', 'c'])).toEqual({ b: 2 })
    expect(
      ignoredError(() => {
        throw new Error('x')
      }),
    ).toBeUndefined()
    expect(ignoredError((a: number) => a * 2, 4)).toBe(8)
    expect(isValidSubYAML('proxies: []')).toBe(true)
    expect(isValidSubYAML('payload: []')).toBe(false)
    expect(isValidSubYAML(': : :')).toBe(false)
  })

  it('stringifyNoFolding keeps long texts on one line', () => {
    const long = 'word '.repeat(60).trim()
    const text = stringifyNoFolding({ long })
    expect(text.trim().split('\n')).toHaveLength(1)
    expect(parse(text)).toEqual({ long })
  })
})

describe('ignoredError with a promise', () => {
  it.each([
    ['a rejected promise settles with nothing', () => Promise.reject('gone'), undefined],
    ['a resolved promise keeps its value', () => Promise.resolve(3), 3],
  ])('%s', async (_what, fn, expected) => {
    await expect(ignoredError(fn as () => Promise<unknown>)).resolves.toBe(expected)
  })
})

describe('the text of a failure', () => {
  it.each([
    ['a bare text', 'Choose a profile first', undefined, 'Choose a profile first'],
    ['an empty text', '', undefined, ''],
    ['an Error', new Error('msg'), 'msg', 'msg'],
    ['an Error without a message', new Error(''), undefined, 'Error'],
    ['a record with a message', { message: 'from a record' }, 'from a record', 'from a record'],
    ['a record whose message is not a text', { message: 5, toString: (): string => 'obj' }, undefined, 'obj'],
    ['undefined', undefined, undefined, 'Unknown error'],
    ['null', null, undefined, 'Unknown error'],
  ])('%s', (_what, failure, message, text) => {
    expect(failureMessage(failure)).toBe(message)
    expect(errorText(failure)).toBe(text)
  })
})
