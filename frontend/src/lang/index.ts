export * from './i18n'
export { formatDate, formatRelativeTime } from './format'
