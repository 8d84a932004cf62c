// The Firebase clients, in a chunk of their own: only a build that carries an analytics
// configuration fetches them.
export { getApps, initializeApp } from 'firebase/app'
export { getAnalytics, logEvent } from 'firebase/analytics'
export { fetchAndActivate, getRemoteConfig, getValue } from 'firebase/remote-config'
