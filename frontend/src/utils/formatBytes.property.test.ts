// Byte counts: any finite number is shown as a number below 1024 of the right unit, close to it.
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { formatBytes } from './formatBytes'

const RUNS = { seed: 20232, numRuns: 500 }
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB']

describe('formatBytes', () => {
  it('shows a number below 1024 (except in the last unit) that reads back close to the count', () => {
    fc.assert(
      fc.property(
        fc.oneof(fc.integer({ min: -(2 ** 53), max: 2 ** 53 }), fc.double({ noNaN: true, noDefaultInfinity: true }), fc.constantFrom(1023.96, 1048575, 1048575.9)),
        fc.integer({ min: 0, max: 3 }),
        (n, places) => {
          const text = formatBytes(n, places)
          const m = /^(-?)(\d+(?:\.\d+)?(?:e[+-]?\d+)?) ([A-Z]+)$/.exec(text)
          expect(m, text).not.toBeNull()
          const [, sign, digits, unit] = m!
          const exponent = UNITS.indexOf(unit)
          expect(exponent, text).toBeGreaterThanOrEqual(0)
          const value = Number(digits)
          if (unit !== 'YB') expect(value, text).toBeLessThan(1024)
          if (value !== 0) expect(sign === '-', text).toBe(n < 0)
          // Rounded to `places` decimals in its unit: off by at most half a step of it.
          const shown = (sign ? -1 : 1) * value * 1024 ** exponent
          expect(Math.abs(shown - n), text).toBeLessThanOrEqual((0.5 * 10 ** -places + 1e-9) * 1024 ** exponent + Math.abs(n) * 1e-12)
        },
      ),
      RUNS,
    )
  })
})
