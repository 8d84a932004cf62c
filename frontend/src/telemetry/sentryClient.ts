// The Sentry browser client, in a chunk of its own: only a build that carries a DSN fetches it.
export {
  addBreadcrumb,
  captureException,
  captureMessage,
  getDefaultIntegrations,
  init,
  setContext,
  setUser,
  withScope,
} from '@sentry/vue'
