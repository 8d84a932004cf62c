const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB']

/** "1.5 KB": powers of 1024, rounded to `places` decimals, trailing zeros dropped. */
export function formatBytes(n: number, places = 1): string {
  if (n === 0) return '0 B'
  const sign = n < 0 ? '-' : ''
  let value = Math.abs(n)
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  // Number() of the fixed text drops the trailing zeros ("1.50" -> 1.5).
  let shown = Number(value.toFixed(Math.max(0, places)))
  // Rounding may reach 1024 (1023.96 B): that is 1 of the next unit.
  if (shown >= 1024 && unit < UNITS.length - 1) {
    unit++
    shown = Number((value / 1024).toFixed(Math.max(0, places)))
  }
  return `${sign}${shown} ${UNITS[unit]}`
}
