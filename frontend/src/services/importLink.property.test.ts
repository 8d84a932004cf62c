// Import links, for any launch arguments: never a throw, and an import only of the link's own
// "url" parameter under the import target.
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { IMPORT_TARGET, parseImportLink } from './importLink'

const RUNS = { seed: 20233, numRuns: 300 }

const links = fc.oneof(
  fc.string().map((s) => `tolvex://${s}`),
  fc.record({ url: fc.string(), name: fc.string(), slashes: fc.constantFrom('//', '///') }).map(
    ({ url, name, slashes }) => `tolvex:${slashes}${IMPORT_TARGET}?url=${encodeURIComponent(url)}#${encodeURIComponent(name)}`,
  ),
  fc.webUrl({ withQueryParameters: true, withFragments: true }),
)

describe('parseImportLink', () => {
  it('never throws, and imports only what the link names', () => {
    fc.assert(
      fc.property(fc.oneof(links, fc.anything().map((a) => [a])), fc.anything(), (first, rest) => {
        const args = Array.isArray(first) ? first : [first, rest]
        const result = parseImportLink(args)
        if (result.kind === 'ignore') return
        const link = new URL(args[0] as string)
        expect(link.protocol).toBe('tolvex:')
        expect(result.name).not.toBe('')
        if (result.kind === 'import') expect(result.url).toBe(link.searchParams.get('url'))
        else expect(link.searchParams.get('url') ?? '').toBe('')
      }),
      RUNS,
    )
  })

  it('gives back the url and name a well-formed link carries', () => {
    fc.assert(
      fc.property(fc.string({ minLength: 1 }), fc.string({ minLength: 1 }), (url, name) => {
        const link = `tolvex://${IMPORT_TARGET}?url=${encodeURIComponent(url)}#${encodeURIComponent(name)}`
        expect(parseImportLink([link])).toEqual({ kind: 'import', url, name })
      }),
      RUNS,
    )
  })
})
