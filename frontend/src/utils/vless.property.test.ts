// Access keys, for any text: a key that parses rebuilds into a link that parses to the same key.
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { buildVlessLink, createKeyProfile, parseVlessLink } from './vless'

const RUNS = { seed: 20231, numRuns: 300 }
const PRESERVED = ['id', 'address', 'port', 'sni', 'alpn', 'fp', 'pbk', 'flow', 'tag'] as const

const piece = (exclude: string) => fc.string({ unit: 'grapheme', maxLength: 24 }).map((s) => [...s].filter((c) => !exclude.includes(c)).join(''))

// Links built from parts (the delimiters kept out of each part), and arbitrary texts after the scheme.
const links = fc.oneof(
  fc
    .record({
      id: fc.oneof(fc.uuid(), piece('@#')),
      address: fc.oneof(fc.domain(), fc.ipV4(), piece(':?@#[')),
      port: fc.integer({ min: 1, max: 65535 }),
      query: fc.dictionary(fc.constantFrom('security', 'sni', 'alpn', 'fp', 'pbk', 'type', 'flow', 'encryption', 'x'), fc.string()),
      tag: fc.option(piece('#'), { nil: undefined }),
    })
    .map(({ id, address, port, query, tag }) => {
      const link = `vless://${id}@${address}:${port}?${new URLSearchParams(query).toString()}`
      return tag === undefined ? link : `${link}#${tag}`
    }),
  fc.string().map((s) => `vless://${s}`),
)

describe('access keys', () => {
  it('parse, build and parse again keeps every field the profile carries', () => {
    fc.assert(
      fc.property(links, (link) => {
        const key = parseVlessLink(link)
        if (!key) return
        const again = parseVlessLink(buildVlessLink(createKeyProfile(key)))
        expect(again).toBeDefined()
        for (const field of PRESERVED) expect(again![field], field).toEqual(key[field])
      }),
      RUNS,
    )
  })

  it('never throws on any text', () => {
    fc.assert(
      fc.property(fc.string(), (text) => {
        const key = parseVlessLink(text)
        if (key) expect(key.port).toBeGreaterThanOrEqual(1)
      }),
      RUNS,
    )
  })
})
