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
  return `${sign}${Number(value.toFixed(Math.max(0, places)))} ${UNITS[unit]}`
}
