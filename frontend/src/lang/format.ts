import { currentLanguage, t } from './i18n'

const UNITS = ['second', 'minute', 'hour', 'day', 'month', 'year'] as const
const STEPS = [1000, 60, 60, 24, 30, 12]
const LIMITS = [60, 60, 24, 30, 12]

/** "5 minutes ago" or "2 days later", in the current language. */
export function formatRelativeTime(time: number | string | Date): string {
  const diff = Date.now() - new Date(time).getTime()
  const amounts: number[] = []
  let quantity = diff
  for (const step of STEPS) {
    quantity = Math.abs(Math.floor(quantity / step))
    amounts.push(quantity)
  }
  const sep = currentLanguage() === 'en' ? ' ' : ''
  const suffix = sep + t(diff >= 0 ? 'format.ago' : 'format.later')
  let i = 0
  while (i < LIMITS.length && amounts[i] >= LIMITS[i]) i++
  const n = amounts[i]
  const unit = t(`format.${UNITS[i]}${n > 1 ? 's' : ''}`)
  return `${n}${sep}${unit}${suffix}`
}

const pad = (n: number) => String(n).padStart(2, '0')

/** Replaces YYYY, MM, DD, HH, mm and ss in `pattern` by the local date and time. */
export function formatDate(time: number | string | Date, pattern: string): string {
  const d = new Date(time)
  const parts: Record<string, string> = {
    YYYY: String(d.getFullYear()).padStart(4, '0'),
    MM: pad(d.getMonth() + 1),
    DD: pad(d.getDate()),
    HH: pad(d.getHours()),
    mm: pad(d.getMinutes()),
    ss: pad(d.getSeconds()),
  }
  return pattern.replace(/YYYY|MM|DD|HH|mm|ss/g, (m) => parts[m])
}
