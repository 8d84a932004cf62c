import { describe, expect, it } from 'vitest'
import { parseImportLink } from './importLink'

const sub = 'https://sub.example/api/v1/abc?token=1&x=2'
const enc = encodeURIComponent(sub)

describe('parseImportLink', () => {
  it.each([
    ['the standard form: the target is the host', `tolvex://import-remote-profile?url=${enc}#My%20VPN`, { kind: 'import', url: sub, name: 'My VPN' }],
    ['a trailing slash after the host', `tolvex://import-remote-profile/?url=${enc}#n`, { kind: 'import', url: sub, name: 'n' }],
    ['upper-case target', `tolvex://IMPORT-REMOTE-PROFILE?url=${enc}#n`, { kind: 'import', url: sub, name: 'n' }],
    ['a name in Cyrillic, percent-encoded', `tolvex://import-remote-profile?url=${enc}#${encodeURIComponent('Мой ключ')}`, { kind: 'import', url: sub, name: 'Мой ключ' }],
    ['a broken escape in the name is kept as written', `tolvex://import-remote-profile?url=${enc}#a%zz`, { kind: 'import', url: sub, name: 'a%zz' }],
    ['no url parameter', 'tolvex://import-remote-profile#n', { kind: 'missing-url', name: 'n' }],
    ['an empty url parameter', 'tolvex://import-remote-profile?url=#n', { kind: 'missing-url', name: 'n' }],
    ['another target', `tolvex://import-profile?url=${enc}`, { kind: 'ignore' }],
    ['a path below another host', `tolvex://example/import-remote-profile?url=${enc}`, { kind: 'ignore' }],
    ['a longer path after the target', `tolvex://import-remote-profile/x?url=${enc}`, { kind: 'ignore' }],
    ['not a URL', 'import-remote-profile?url=x', { kind: 'ignore' }],
    ['an empty text', '', { kind: 'ignore' }],
  ])('%s', (_what, link, expected) => {
    expect(parseImportLink([link, 'ignored second argument'])).toEqual(expected)
  })

  it('the old opaque-path form is an import link too', () => {
    // What older Chromium gave for a non-special scheme: no host, the target in the path.
    const u = { host: '', pathname: '//import-remote-profile', hash: '#n', searchParams: new URLSearchParams(`url=${enc}`) }
    const real = globalThis.URL
    globalThis.URL = function () {
      return u
    } as unknown as typeof URL
    try {
      expect(parseImportLink(['tolvex://whatever'])).toEqual({ kind: 'import', url: sub, name: 'n' })
    } finally {
      globalThis.URL = real
    }
  })

  it('without a fragment the name is a fresh ID_ name', () => {
    const r = parseImportLink([`tolvex://import-remote-profile?url=${enc}`])
    expect(r.kind).toBe('import')
    expect(r.kind === 'import' && r.name).toMatch(/^ID_[0-9a-z]{1,8}$/)
  })

  it.each([[undefined], [[]], [[42]], ['tolvex://import-remote-profile?url=x']])('no usable first argument (%j) is ignored', (args) => {
    expect(parseImportLink(args)).toEqual({ kind: 'ignore' })
  })
})
