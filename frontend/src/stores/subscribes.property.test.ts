// Subscription texts, for any text: a server list or the one refusal, never another error; sing-box
// JSON and YAML lists come back as they were written.
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { stringify } from 'yaml'
import { parseSubscriptionText } from './subscribes'

const RUNS = { seed: 20234, numRuns: 300 }

const server = fc.record({ tag: fc.string(), type: fc.constantFrom('vless', 'trojan', 'shadowsocks'), server: fc.domain(), server_port: fc.integer({ min: 1, max: 65535 }) })
const types = fc.constantFrom('Http', 'File', 'Manual') as fc.Arbitrary<'Http' | 'File' | 'Manual'>

const texts = fc.oneof(
  fc.string(),
  fc.string().map((s) => Buffer.from(s).toString('base64')),
  fc.array(server).map((list) => JSON.stringify({ outbounds: list })),
  fc.array(server).map((list) => stringify({ proxies: list })),
  fc.jsonValue().map((v) => JSON.stringify(v)),
  fc.jsonValue().map((v) => stringify(v)),
)

describe('parseSubscriptionText', () => {
  it('gives a list or refuses with its one message', () => {
    fc.assert(
      fc.property(texts, types, (text, type) => {
        let servers: unknown
        try {
          servers = parseSubscriptionText(text, type)
        } catch (e) {
          expect(e).toBe('Not a valid subscription data')
          return
        }
        expect(Array.isArray(servers)).toBe(true)
      }),
      RUNS,
    )
  })

  it('reads back the servers of a sing-box list and of a YAML list', () => {
    fc.assert(
      fc.property(fc.array(server, { maxLength: 5 }), types, (list, type) => {
        expect(parseSubscriptionText(JSON.stringify({ outbounds: list }), type)).toEqual(list)
        expect(parseSubscriptionText(stringify({ proxies: list }), type)).toEqual(list)
      }),
      RUNS,
    )
  })
})
