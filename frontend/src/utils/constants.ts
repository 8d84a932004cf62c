export const APP_TITLE = 'Tolvex'
export const APP_VERSION = 'v1.1'
/** The User-Agent of the HTTP functions when the setting is empty. */
export const DEFAULT_USER_AGENT = `${APP_TITLE}/${APP_VERSION}`
