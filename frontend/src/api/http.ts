// HTTP through the host: defaults for the user agent, proxy and time limits,
// bodies encoded by their Content-Type, JSON answers parsed.
import type { HTTPResult, HttpResponse, RequestOptions } from '../types'
import { getUserAgent } from '../utils/settingsAccess'
import { sampleID } from '../utils/helpers'
import { EventsEmit, EventsOff, EventsOn } from './events'
import { call } from './host'

type Headers = Record<string, string>

export const HttpOps = {
  Requests: (method: string, url: string, headers: Headers, body: string, options: RequestOptions) =>
    call<HTTPResult>('Requests', method, url, headers, body, options),
  Download: (url: string, path: string, headers: Headers, progressEvent: string, options: RequestOptions) =>
    call<HTTPResult>('Download', url, path, headers, progressEvent, options),
  Upload: (url: string, path: string, headers: Headers, progressEvent: string, options: RequestOptions) =>
    call<HTTPResult>('Upload', url, path, headers, progressEvent, options),
}

let proxySource: () => string | Promise<string> = () => ''

/**
 * The proxy the HTTP functions use: the running core's local proxy, else the
 * system proxy. The system-proxy code installs the real source.
 */
export async function GetSystemOrKernelProxy(): Promise<string> {
  try {
    return (await proxySource()) || ''
  } catch (e) {
    console.warn('proxy lookup failed, going direct:', e)
    return ''
  }
}

export function setProxySource(source: () => string | Promise<string>): void {
  proxySource = source
}

function headerValue(headers: Headers, name: string): string | undefined {
  const lower = name.toLowerCase()
  for (const [k, v] of Object.entries(headers)) if (k.toLowerCase() === lower) return v
  return undefined
}

export function prepareHeaders(headers: Headers = {}): Headers {
  return { 'User-Agent': getUserAgent(), ...headers }
}

/** JSON text for "application/json", form text for "application/x-www-form-urlencoded". */
export function encodeBody(headers: Headers, body: unknown): string {
  const type = headerValue(headers, 'Content-Type') ?? ''
  if (type.includes('application/json')) return typeof body === 'string' ? body : JSON.stringify(body ?? null)
  if (type.includes('application/x-www-form-urlencoded')) {
    if (typeof body === 'string') return body
    return new URLSearchParams((body ?? {}) as Record<string, string>).toString()
  }
  if (body === undefined || body === null) return ''
  return typeof body === 'string' ? body : JSON.stringify(body)
}

async function prepareOptions(defaults: Partial<RequestOptions>, given: Partial<RequestOptions>): Promise<RequestOptions> {
  return {
    Proxy: await GetSystemOrKernelProxy(),
    Insecure: false,
    Timeout: 15,
    CancelId: '',
    FileField: 'file',
    ...defaults,
    ...given,
  }
}

/** One header value becomes a text; several stay a list. */
export function flattenHeaders(headers: Record<string, string[]> | null): Record<string, string | string[]> {
  const out: Record<string, string | string[]> = {}
  for (const [k, v] of Object.entries(headers ?? {})) out[k] = Array.isArray(v) && v.length === 1 ? v[0] : v
  return out
}

function isJson(headers: Record<string, string | string[]>): boolean {
  for (const [k, v] of Object.entries(headers)) {
    if (k.toLowerCase() === 'content-type' && [v].flat().some((x) => x.includes('application/json'))) return true
  }
  return false
}

function toResponse(result: HTTPResult, parseJson: boolean): HttpResponse {
  if (!result.flag) throw result.body
  const headers = flattenHeaders(result.headers)
  let body: unknown = result.body
  if (parseJson && isJson(headers)) body = JSON.parse(result.body)
  return { status: result.status, headers, body }
}

async function request(method: string, url: string, headers: Headers, body: unknown, options: Partial<RequestOptions>) {
  const h = prepareHeaders(headers)
  const result = await call<HTTPResult>('Requests', method, url, h, encodeBody(h, body), await prepareOptions({}, options))
  return toResponse(result, true)
}

export const HttpGet = (url: string, headers: Headers = {}, options: Partial<RequestOptions> = {}) =>
  request('GET', url, headers, '', options)
export const HttpHead = (url: string, headers: Headers = {}, options: Partial<RequestOptions> = {}) =>
  request('HEAD', url, headers, '', options)
export const HttpDelete = (url: string, headers: Headers = {}, options: Partial<RequestOptions> = {}) =>
  request('DELETE', url, headers, '', options)
export const HttpPost = (url: string, headers: Headers = {}, body: unknown = '', options: Partial<RequestOptions> = {}) =>
  request('POST', url, headers, body, options)
export const HttpPut = (url: string, headers: Headers = {}, body: unknown = '', options: Partial<RequestOptions> = {}) =>
  request('PUT', url, headers, body, options)
export const HttpPatch = (url: string, headers: Headers = {}, body: unknown = '', options: Partial<RequestOptions> = {}) =>
  request('PATCH', url, headers, body, options)

export interface RequestsArgs {
  method?: string
  url: string
  headers?: Headers
  body?: unknown
  options?: Partial<RequestOptions>
}

/** One request described by a record; the body comes back as text. */
export async function Requests({ method = 'GET', url, headers = {}, body = '', options = {} }: RequestsArgs) {
  const h = prepareHeaders(headers)
  const o = await prepareOptions({}, options)
  return toResponse(await call<HTTPResult>('Requests', method.toUpperCase(), url, h, encodeBody(h, body), o), false)
}

type Progress = (progress: number, total: number) => void

async function transfer(op: 'Download' | 'Upload', url: string, path: string, headers: Headers, progress: Progress | undefined, options: Partial<RequestOptions>) {
  const event = sampleID()
  if (progress) EventsOn(event, progress)
  try {
    const o = await prepareOptions({ Timeout: 1200 }, options)
    return toResponse(await call<HTTPResult>(op, url, path, prepareHeaders(headers), event, o), true)
  } finally {
    EventsOff(event)
  }
}

/** Saves the answer's body to `path` (below the data folder unless absolute). */
export const Download = (url: string, path: string, headers: Headers = {}, progress?: Progress, options: Partial<RequestOptions> = {}) =>
  transfer('Download', url, path, headers, progress, options)

/** Sends the file at `path` as a form field (`FileField`, "file" by default). */
export const Upload = (url: string, path: string, headers: Headers = {}, progress?: Progress, options: Partial<RequestOptions> = {}) =>
  transfer('Upload', url, path, headers, progress, options)

/** Cancels the call whose `CancelId` is `id`. */
export function HttpCancel(id: string): void {
  EventsEmit(id)
}
