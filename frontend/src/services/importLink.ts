// The import link the service hands out: tolvex://import-remote-profile?url=LINK#NAME.
// URL parsers disagree on where "import-remote-profile" lands: the current URL
// standard (WebKit, recent Chromium) makes it the host of a non-special scheme and
// leaves the path empty, older Chromium kept "//import-remote-profile" as an opaque
// path. Both forms are accepted; any other host or path is not an import link.
import { sampleID } from '../utils'

export const IMPORT_TARGET = 'import-remote-profile'

export type ImportLink =
  | { kind: 'ignore' }
  | { kind: 'missing-url'; name: string }
  | { kind: 'import'; url: string; name: string }

function isImportTarget(u: URL): boolean {
  const host = u.host.toLowerCase()
  const path = u.pathname
  if (host === IMPORT_TARGET) return path === '' || path === '/'
  if (host !== '') return false
  const p = path.toLowerCase()
  return p === `//${IMPORT_TARGET}` || p.startsWith(`//${IMPORT_TARGET}/`) || p.startsWith(`//${IMPORT_TARGET}?`)
}

function decodeName(fragment: string): string {
  const raw = fragment.replace(/^#/, '')
  try {
    return decodeURIComponent(raw)
  } catch {
    return raw
  }
}

export function parseImportLink(args: unknown): ImportLink {
  const first = Array.isArray(args) ? args[0] : undefined
  if (typeof first !== 'string' || first === '') return { kind: 'ignore' }
  let u: URL
  try {
    u = new URL(first)
  } catch {
    return { kind: 'ignore' }
  }
  if (!isImportTarget(u)) return { kind: 'ignore' }
  const url = u.searchParams.get('url') ?? ''
  const name = decodeName(u.hash) || sampleID()
  if (url === '') return { kind: 'missing-url', name }
  return { kind: 'import', url, name }
}
