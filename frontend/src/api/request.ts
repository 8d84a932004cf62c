// A small client for HTTP APIs the page talks to itself (the core's controller
// on the loopback address), through the web view's own fetch, not the host.
import { parse as parseYAML } from 'yaml'

export type ResponseType = 'JSON' | 'TEXT' | 'YAML'

export interface RequestSettings {
  base: string
  bearer: string
  /** Milliseconds until the request is aborted. */
  timeout: number
  responseType: ResponseType
  beforeRequest: () => void
}

type Query = Record<string, string | number | boolean>

export class Request {
  base = ''
  bearer = ''
  timeout = 10000
  responseType: ResponseType = 'JSON'
  beforeRequest: () => void = () => {}

  constructor(settings: Partial<RequestSettings> = {}) {
    Object.assign(this, settings)
  }

  get = <T = unknown>(path: string, query?: Query) => this.request<T>('GET', path, query)
  post = <T = unknown>(path: string, body?: unknown) => this.request<T>('POST', path, body)
  put = <T = unknown>(path: string, body?: unknown) => this.request<T>('PUT', path, body)
  patch = <T = unknown>(path: string, body?: unknown) => this.request<T>('PATCH', path, body)
  delete = <T = unknown>(path: string) => this.request<T>('DELETE', path)

  private async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    this.beforeRequest()
    let url = this.base + path
    const headers: Record<string, string> = {}
    if (this.bearer) headers.Authorization = 'Bearer ' + this.bearer
    const init: RequestInit = { method, headers }
    if (method === 'GET') {
      const query = new URLSearchParams(Object.entries((body ?? {}) as Query).map(([k, v]) => [k, String(v)])).toString()
      if (query) url += '?' + query
    } else if (method !== 'DELETE') {
      headers['Content-Type'] = 'application/json'
      init.body = JSON.stringify(body ?? {})
    }
    const controller = new AbortController()
    const timer = setTimeout(() => controller.abort(), this.timeout)
    init.signal = controller.signal
    try {
      const res = await fetch(url, init)
      if (res.status === 204) return undefined as T
      if (res.status === 401 || res.status === 503 || res.status === 504) {
        const text = await res.text()
        let message: unknown
        try {
          message = (JSON.parse(text) as { message?: unknown }).message
        } catch {
          // not JSON: the status says enough
        }
        throw typeof message === 'string' && message !== '' ? message : `${res.status} ${res.statusText}`.trim()
      }
      const text = await res.text()
      if (this.responseType === 'TEXT') return text as T
      if (this.responseType === 'YAML') return parseYAML(text) as T
      return JSON.parse(text) as T
    } catch (e) {
      if (controller.signal.aborted) throw `${method} ${url}: no answer within ${this.timeout} ms`
      throw e
    } finally {
      clearTimeout(timer)
    }
  }
}
