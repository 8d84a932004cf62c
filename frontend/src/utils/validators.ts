import { parse as parseYAML } from 'yaml'

/** A finite number, or a text that is a plain decimal number. */
export function isNumber(value: unknown): boolean {
  if (typeof value === 'number') return Number.isFinite(value)
  return typeof value === 'string' && /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(value.trim())
}

export function isValidJson(text: unknown): boolean {
  if (typeof text !== 'string') return false
  try {
    JSON.parse(text)
    return true
  } catch {
    return false
  }
}

const OCTET = '(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)'
const IPV4 = new RegExp(`^${OCTET}(\\.${OCTET}){3}$`)

export function isValidIPv4(text: unknown): boolean {
  return typeof text === 'string' && IPV4.test(text)
}

export function isValidIPv6(text: unknown): boolean {
  if (typeof text !== 'string' || !text.includes(':') || /[^0-9a-fA-F:.]/.test(text)) return false
  try {
    // The URL parser knows every IPv6 spelling (compressed, IPv4 tail).
    new URL(`http://[${text}]/`)
    return true
  } catch {
    return false
  }
}

/** Base64 of the text's UTF-8 bytes. */
export function base64Encode(text: string): string {
  let binary = ''
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte)
  return btoa(binary)
}

/** The UTF-8 text of Base64 data; throws on data that is not Base64. */
export function base64Decode(text: string): string {
  const binary = atob(text)
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0))
  return new TextDecoder().decode(bytes)
}

/** True when decoding and encoding again gives the same text. */
export function isValidBase64(text: unknown): boolean {
  if (typeof text !== 'string' || text.trim() === '') return false
  try {
    return base64Encode(base64Decode(text)) === text
  } catch {
    return false
  }
}

function hasKey(value: unknown, key: string): boolean {
  return value !== null && typeof value === 'object' && key in value
}

function jsonHas(text: string, key: string): boolean {
  try {
    return hasKey(JSON.parse(text), key)
  } catch {
    return false
  }
}

function yamlHas(text: string, key: string): boolean {
  try {
    return hasKey(parseYAML(text), key)
  } catch {
    return false
  }
}

export const isValidSubJson = (text: string) => jsonHas(text, 'outbounds')
export const isValidSubYAML = (text: string) => yamlHas(text, 'proxies')
export const isValidPaylodYAML = (text: string) => yamlHas(text, 'payload')
export const isValidRulesJson = (text: string) => jsonHas(text, 'rules')
