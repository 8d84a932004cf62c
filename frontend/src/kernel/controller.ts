// The core's controller API on the loopback address. Address and secret come
// from the stored key profile and are read again before every request and
// every socket set, so a changed profile takes effect without a reload.
import { Request, WebSockets } from '../api'
import { useProfilesStore } from '../stores/profiles'
import { KEY_PROFILE_ID } from '../utils/vless'

export const DEFAULT_CONTROLLER_PORT = 20123
export const CONTROLLER_TIMEOUT_MS = 60000

export interface ControllerAddress {
  port: number
  secret: string
}

/** The port after the colon of the profile's controller address; the host part is ignored. */
export function controllerAddress(): ControllerAddress {
  const profile = useProfilesStore().getProfileById(KEY_PROFILE_ID)
  if (!profile) return { port: DEFAULT_CONTROLLER_PORT, secret: '' }
  const api = profile.experimental?.clash_api
  const address = api?.external_controller || `127.0.0.1:${DEFAULT_CONTROLLER_PORT}`
  const at = address.lastIndexOf(':')
  const port = at >= 0 ? Number(address.slice(at + 1)) : NaN
  return {
    port: Number.isInteger(port) && port > 0 ? port : DEFAULT_CONTROLLER_PORT,
    secret: api?.secret ?? '',
  }
}

const request = new Request({ timeout: CONTROLLER_TIMEOUT_MS, responseType: 'JSON' })
request.beforeRequest = () => {
  const { port, secret } = controllerAddress()
  request.base = `http://127.0.0.1:${port}`
  request.bearer = secret
}

export interface ControllerConnection {
  id: string
  chains: string[]
  [key: string]: unknown
}

export const getConfigs = () => request.get<Record<string, unknown>>('/configs')
export const patchConfigs = (body: Record<string, unknown>) => request.patch('/configs', body)
export const getProxies = () => request.get<{ proxies: Record<string, unknown> }>('/proxies')
export const getProviders = () => request.get<{ providers: Record<string, unknown> }>('/providers/proxies')
export const getConnections = () => request.get<{ connections: ControllerConnection[] | null }>('/connections')
export const deleteConnection = (id: string) => request.delete('/connections/' + encodeURIComponent(id))
export const useProxy = (group: string, name: string) => request.put('/proxies/' + encodeURIComponent(group), { name })

export interface StreamCallbacks {
  onConnections?: (data: any) => void // eslint-disable-line @typescript-eslint/no-explicit-any
  onTraffic?: (data: any) => void // eslint-disable-line @typescript-eslint/no-explicit-any
  onMemory?: (data: any) => void // eslint-disable-line @typescript-eslint/no-explicit-any
}

/** The three streams as one set: `connect`() opens what is not open, `disconnect`() closes all. */
export function openControllerStreams(callbacks: StreamCallbacks) {
  const ws = new WebSockets()
  ws.beforeConnect = () => {
    const { port, secret } = controllerAddress()
    ws.base = `ws://127.0.0.1:${port}`
    ws.bearer = secret
  }
  const noop = () => {}
  return ws.createWS([
    { name: 'Connections', url: '/connections', cb: callbacks.onConnections ?? noop },
    { name: 'Traffic', url: '/traffic', cb: callbacks.onTraffic ?? noop },
    { name: 'Memory', url: '/memory', cb: callbacks.onMemory ?? noop },
  ])
}
