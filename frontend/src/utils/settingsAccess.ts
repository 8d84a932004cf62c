// Functions that read one setting. They read the settings store's state through the
// active Pinia instance, so the call layer need not import the store.
import { getActivePinia } from 'pinia'
import { DEFAULT_USER_AGENT } from './constants'

function setting(key: string): unknown {
  const state = getActivePinia()?.state.value['app-settings'] as { app?: Record<string, unknown> } | undefined
  return state?.app?.[key]
}

/** The `userAgent` setting, or "Tolvex/v1.1" when it is empty. */
export function getUserAgent(): string {
  const ua = setting('userAgent')
  return typeof ua === 'string' && ua !== '' ? ua : DEFAULT_USER_AGENT
}

/** "Bearer " and the `githubApiToken` setting, or "" when there is none. */
export function getGitHubApiAuthorization(): string {
  const token = setting('githubApiToken')
  return typeof token === 'string' && token !== '' ? 'Bearer ' + token : ''
}
