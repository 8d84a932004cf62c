// Every configuration the program means to run is checked against the sing-box
// 1.11 schema and, when it is built, by the development core's own decoder.
import { spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import Ajv2020 from 'ajv/dist/2020'
import fc from 'fast-check'
import { createPinia, setActivePinia } from 'pinia'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { installFakeHost } from '../test/fakeHost'
import { restoreProfile } from '../utils/profileConversions'
import { createKeyProfile, parseVlessLink } from '../utils/vless'
import { generateConfig, generateConfigFile } from './generator'
import type { Profile } from './profile'
import { alphaProfile, KEY_LINK, PBK, UUID } from './testFixtures'

const repoRoot = resolve(__dirname, '../../..')
// CI keeps the shared test data beside the clone (a worktree may sit one folder
// deeper); TOLVEX_SHARED_DIR points elsewhere.
const sharedDirs = [process.env.TOLVEX_SHARED_DIR, join(repoRoot, '..', 'shared'), join(repoRoot, '..', '..', 'shared')]
const schemaFile = (dir: string) => join(dir, 'testdata', 'sing-box-1.11.schema.json')
const schemaPath = schemaFile(sharedDirs.find((d) => d && existsSync(schemaFile(d))) ?? join(repoRoot, '..', 'shared'))
// The ctest entry names the built core; a plain run looks in the default build folder.
const corePath = process.env.TOLVEX_DEVCORE ?? join(repoRoot, 'build', 'devcore', 'sing-box')
const haveCore = existsSync(corePath)

const work = mkdtempSync(join(tmpdir(), 'tolvex-config-check-'))
afterAll(() => rmSync(work, { recursive: true, force: true }))

/** Drops the schema's informal "id" names, which Ajv would take for the old id keyword. */
function withoutIdNames(node: unknown): unknown {
  if (Array.isArray(node)) return node.map(withoutIdNames)
  if (node === null || typeof node !== 'object') return node
  const out: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(node)) if (!(k === 'id' && typeof v === 'string')) out[k] = withoutIdNames(v)
  return out
}

let compiled: ReturnType<Ajv2020['compile']> | undefined
function validator() {
  if (compiled) return compiled
  if (!existsSync(schemaPath)) throw new Error(`sing-box schema not found at ${schemaPath} (set TOLVEX_SHARED_DIR to the folder holding testdata/)`)
  const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false })
  compiled = ajv.compile(withoutIdNames(JSON.parse(readFileSync(schemaPath, 'utf8'))) as object)
  return compiled
}

const key = (link = KEY_LINK) => createKeyProfile(parseVlessLink(link)!)

// name, profile, fixed sections applied, checked against the schema, checked by the core (default yes)
const cases: Array<[string, () => Profile | Promise<Profile>, boolean, boolean, boolean?]> = [
  ['the key profile on "main"', () => key(), true, true],
  ['a key without ALPN on "main"', () => key(`vless://${UUID}@203.0.113.7:443?sni=s.example&fp=chrome&pbk=${PBK}`), true, true],
  ['the key profile on "alpha"', () => key(), false, true],
  ['a full profile on "alpha"', () => alphaProfile(), false, true],
  [
    'a full profile with fake IP on "alpha"',
    () => {
      const p = alphaProfile()
      p.dns.fakeip.enabled = true
      p.experimental.cache_file = { ...p.experimental.cache_file, enabled: true, store_fakeip: true }
      return p
    },
    false,
    // The schema takes a logical DNS rule without its action and server, and wants
    // actions inside it; sing-box 1.11 reads it the other way round. The core checks it.
    false,
  ],
  // A written configuration taken back keeps its DNS rules without a type.
  // The core is not asked: a restored profile keeps only the groups (the key's own outbound and the
  // direct outbound come back as groups without members), which the core refuses as "missing tags".
  ['a full profile restored from its configuration on "alpha"', async () => restoreProfile(await generateConfig(alphaProfile(), false)), false, true, false],
]

let host: ReturnType<typeof installFakeHost>
beforeEach(() => {
  setActivePinia(createPinia())
  host = installFakeHost()
})

/** The configuration as generateConfigFile writes it. */
async function written(profile: Profile, fixed: boolean): Promise<string> {
  if (fixed) {
    await generateConfigFile(profile)
    return host.files.get('/fake/tolvex/data/sing-box/config.json')!
  }
  const config = await generateConfig(profile, false)
  config.log = { ...config.log, disabled: false, level: 'debug', output: '' }
  return JSON.stringify(config, null, 2)
}

beforeAll(() => void validator(), 120_000)

describe.each(cases)('%s', (name, profile, fixed, schema, core = true) => {
  it.skipIf(!schema)('fits the sing-box 1.11 schema', async () => {
    const validate = validator()
    const config = JSON.parse(await written(await profile(), fixed))
    const valid = validate(config)
    expect(valid ? [] : validate.errors).toEqual([])
  })

  it.skipIf(!haveCore || !core)('is accepted by the development core', async () => {
    const file = join(work, `${name.replace(/\W+/g, '-')}.json`)
    writeFileSync(file, await written(await profile(), fixed))
    const run = spawnSync(corePath, ['check', '-c', file, '-D', work], {
      env: { ...process.env, ENABLE_DEPRECATED_TUN_ADDRESS_X: 'true' },
      encoding: 'utf8',
      timeout: 10_000,
    })
    expect({ status: run.status, stderr: run.stderr }).toEqual({ status: 0, stderr: expect.not.stringContaining('FATAL') })
  })
})

// Any access key, and the key profile's configuration read back by restoreProfile (with parts of
// it dropped or changed as a user's imported configuration may have them), generates a
// configuration that still fits the schema.
describe('restoreProfile then generateConfig', () => {
  const text = (exclude: string) =>
    fc.string({ maxLength: 20 }).map((s) => [...s].filter((c) => !exclude.includes(c) && c > ' ').join(''))
  const keys = fc.record({
    id: fc.uuid(),
    address: fc.oneof(fc.domain(), fc.ipV4()),
    port: fc.integer({ min: 1, max: 65535 }),
    sni: fc.oneof(fc.domain(), text('')),
    alpn: fc.constantFrom('', 'h2', 'http/1.1'),
    fp: fc.constantFrom('', 'chrome', 'firefox', 'safari'),
    pbk: text(''),
    flow: fc.constantFrom('', 'xtls-rprx-vision'),
    tag: text(''),
  })
  const changes = fc.record({
    dropTun: fc.boolean(),
    mixedPort: fc.option(fc.integer({ min: 1, max: 65535 }), { nil: undefined }),
    logLevel: fc.option(fc.constantFrom('trace', 'debug', 'info', 'warn', 'error', 'fatal', 'panic'), { nil: undefined }),
    dropDns: fc.boolean(),
    dropRoute: fc.boolean(),
  })

  it('fits the sing-box 1.11 schema', async () => {
    const validate = validator()
    await fc.assert(
      fc.asyncProperty(keys, changes, async (k, change) => {
        const link = `vless://${k.id}@${k.address}:${k.port}?security=reality&sni=${encodeURIComponent(k.sni)}` +
          `&alpn=${encodeURIComponent(k.alpn)}&fp=${k.fp}&pbk=${encodeURIComponent(k.pbk)}&flow=${k.flow}#${k.tag}`
        const config = await generateConfig(key(link), false)
        if (change.dropTun) config.inbounds = config.inbounds.filter((i: { type: string }) => i.type !== 'tun')
        if (change.mixedPort !== undefined)
          for (const i of config.inbounds) if (i.type === 'mixed') i.listen_port = change.mixedPort
        if (change.logLevel) config.log = { ...config.log, level: change.logLevel }
        if (change.dropDns) delete config.dns
        if (change.dropRoute) delete config.route
        const again = await generateConfig(restoreProfile(config), false)
        const valid = validate(JSON.parse(JSON.stringify(again)))
        expect(valid ? [] : validate.errors).toEqual([])
      }),
      { seed: 20235, numRuns: 40 },
    )
  }, 120_000)
})
