import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { useAppSettingsStore } from '../stores/appSettings'
import { fail, installFakeHost, type FakeHost } from '../test/fakeHost'
import { createKeyProfile, parseVlessLink } from '../utils/vless'
import { generateConfig, generateConfigFile, setGenerateHook } from './generator'
import type { Profile } from './profile'
import { alphaProfile, KEY_LINK, UUID, PBK } from './testFixtures'

let host: FakeHost

beforeEach(() => {
  setActivePinia(createPinia())
  host = installFakeHost()
  setGenerateHook(undefined)
})

function setBranch(branch: string) {
  useAppSettingsStore().app.kernel.branch = branch
}

function keyProfile(link = KEY_LINK): Profile {
  return createKeyProfile(parseVlessLink(link)!)
}

async function writtenConfig(profile: Profile): Promise<{ text: string; config: any }> {
  await generateConfigFile(profile)
  const text = host.files.get('/fake/tolvex/data/sing-box/config.json')!
  return { text, config: JSON.parse(text) }
}

describe('the key profile on branch "main"', () => {
  it('writes the fixed configuration, field by field, indented by two spaces', async () => {
    const profile = keyProfile()
    const secret = profile.experimental.clash_api.secret
    const multicast = ['224.0.0.0/3', 'ff00::/8']
    const expected = {
      log: { disabled: false, level: 'debug', output: '', timestamp: true },
      experimental: {
        clash_api: {
          external_controller: '127.0.0.1:20123',
          external_ui: '',
          external_ui_download_url: '',
          secret,
          default_mode: 'global',
          access_control_allow_origin: ['*'],
          access_control_allow_private_network: false,
        },
        cache_file: { enabled: false, path: 'cache.db', cache_id: '', store_fakeip: false, store_rdrc: false, rdrc_timeout: '7d' },
      },
      inbounds: [
        { type: 'tun', tag: 'tun-in', mtu: 9000, auto_route: true, endpoint_independent_nat: true, stack: 'mixed', sniff: true,
          inet4_address: '172.19.0.1/28' },
        { type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 20122, tcp_fast_open: false, tcp_multi_path: false,
          udp_fragment: false, users: [] },
      ],
      outbounds: [
        {
          type: 'vless',
          tag: 'proxy',
          server: '203.0.113.7',
          server_port: 443,
          uuid: UUID,
          flow: 'xtls-rprx-vision',
          tls: {
            enabled: true,
            server_name: 'www.example.com',
            alpn: 'h2',
            utls: { enabled: true, fingerprint: 'chrome' },
            reality: { enabled: true, public_key: PBK },
          },
          packet_encoding: '',
        },
        { type: 'direct', tag: 'direct' },
        { type: 'direct', tag: 'bypass' },
        { type: 'block', tag: 'block' },
        { type: 'dns', tag: 'dns-out' },
      ],
      route: {
        rules: [
          { port: 53, outbound: 'dns-out' },
          { inbound: 'dns-in', outbound: 'dns-out' },
          { source_ip_cidr: multicast, ip_cidr: multicast, outbound: 'block' },
        ],
        rule_set: [],
        auto_detect_interface: true,
        find_process: false,
        final: 'proxy',
      },
      dns: {
        servers: [
          { tag: 'dns-remote', address: 'https://1.1.1.1/dns-query', address_resolver: 'dns-direct', strategy: 'ipv4_only' },
          { tag: 'dns-direct', address: 'local', address_resolver: 'dns-local', strategy: 'ipv4_only' },
          { tag: 'dns-local', address: 'local' },
          { tag: 'dns-block', address: 'rcode://success' },
        ],
        rules: [{ server: 'dns-direct', domain: '1.1.1.1' }],
        fakeip: { enabled: false, inet4_range: '198.18.0.0/15', inet6_range: 'fc00::/18' },
        disable_cache: false,
        disable_expire: false,
        independent_cache: false,
        final: 'dns-remote',
        strategy: 'ipv4_only',
      },
    }
    const { text } = await writtenConfig(profile)
    expect(text).toBe(JSON.stringify(expected, null, 2))
  })

  it.each([
    ['no alpn', `vless://${UUID}@203.0.113.7:443?sni=s.example&pbk=${PBK}&fp=chrome`],
    ['an empty alpn', `vless://${UUID}@203.0.113.7:443?sni=s.example&alpn=&pbk=${PBK}&fp=chrome`],
  ])('leaves the ALPN out of the tls for a key with %s', async (_, link) => {
    const { config } = await writtenConfig(keyProfile(link))
    expect(config.outbounds[0].tls).toEqual({
      enabled: true,
      server_name: 's.example',
      utls: { enabled: true, fingerprint: 'chrome' },
      reality: { enabled: true, public_key: PBK },
    })
  })

  it('forces the log to debug on the console and loses what a mixin did to the network sections', async () => {
    const profile = keyProfile()
    profile.mixin.config = JSON.stringify({
      log: { level: 'error', output: 'box.log', disabled: true },
      route: { rules: [], final: 'direct' },
      experimental: { cache_file: { enabled: true } },
      ntp: { enabled: false },
    })
    const { config } = await writtenConfig(profile)
    expect(config.log).toEqual({ disabled: false, level: 'debug', output: '', timestamp: true })
    expect(config.route.final).toBe('proxy')
    expect(config.route.rules).toHaveLength(3)
    expect(config.experimental.cache_file.enabled).toBe(true)
    expect(Object.keys(config)).toEqual(['log', 'experimental', 'inbounds', 'outbounds', 'route', 'dns', 'ntp'])
  })

  it('takes the server outbound as the script left it', async () => {
    const profile = keyProfile()
    profile.script.code = `async function onGenerate(config) {
      const server = config.outbounds.find((o) => o.type === 'vless')
      server.server = 'changed.example'
      config.outbounds.unshift({ type: 'direct', tag: 'first' })
      return config
    }`
    const config = await generateConfig(profile)
    expect(config.outbounds.map((o: any) => o.tag)).toEqual(['proxy', 'direct', 'bypass', 'block', 'dns-out'])
    expect(config.outbounds[0].server).toBe('changed.example')
  })

  it('refuses a profile without a server', async () => {
    const profile = keyProfile()
    profile.outbounds = []
    await expect(generateConfig(profile)).rejects.toBe('The profile has no VLESS server')
  })

  it('applies the fixed sections only on "main" unless told', async () => {
    const profile = keyProfile()
    expect((await generateConfig(profile)).inbounds[0]).toHaveProperty('inet4_address')
    setBranch('alpha')
    expect((await generateConfig(profile)).inbounds[0]).not.toHaveProperty('inet4_address')
    expect((await generateConfig(profile, true)).inbounds[0]).toHaveProperty('inet4_address')
    setBranch('main')
    expect((await generateConfig(profile)).inbounds[0]).toHaveProperty('inet4_address')
    expect((await generateConfig(profile, false)).inbounds[0]).not.toHaveProperty('inet4_address')
  })
})

describe('generateConfig on branch "alpha"', () => {
  const alpha = (change?: (p: Profile) => void) => {
    const p = alphaProfile()
    change?.(p)
    return generateConfig(p, false)
  }

  it('builds every section from the profile, references turned into tags', async () => {
    const config = await alpha()
    expect(config.inbounds.map((i: any) => i.tag)).toEqual(['mixed-in', 'tun-in'])
    expect(config.inbounds[0].users).toEqual([{ username: 'me', password: 'pa:ss:word' }])
    expect(config.outbounds.map((o: any) => [o.type, o.tag])).toEqual([
      ['vless', 'proxy'],
      ['selector', 'select'],
      ['urltest', 'auto'],
      ['direct', 'direct-out'],
    ])
    expect(config.outbounds[1]).toEqual({
      type: 'selector',
      tag: 'select',
      interrupt_exist_connections: true,
      outbounds: ['auto', 'proxy', 'direct-out'],
    })
    expect(config.outbounds[2]).toMatchObject({ url: 'https://www.gstatic.com/generate_204', interval: '3m', tolerance: 150 })
    expect(config.experimental.clash_api.external_ui_download_detour).toBe('direct-out')
    expect(config.route.final).toBe('select')
    expect(config.route.rule_set).toEqual([
      { tag: 'private-lan', type: 'inline', rules: [{ ip_cidr: ['10.0.0.0/8'] }] },
      { tag: 'ads', type: 'remote', url: 'https://rules.example/ads.srs', format: 'binary', download_detour: 'direct-out',
        update_interval: '1d' },
    ])
    expect(config.dns.servers.map((s: any) => s.tag)).toEqual(['remote', 'local'])
    expect(config.dns.servers[0]).toEqual({ tag: 'remote', address: 'https://1.1.1.1/dns-query', detour: 'select', strategy: 'ipv4_only' })
    expect(config.dns.final).toBe('remote')
  })

  it.each<[string, Partial<Profile['route']['rules'][number]>, Record<string, unknown>]>([
    ['two ports', { type: 'port', payload: '80,443' }, { port: [80, 443] }],
    ['one port', { type: 'port', payload: '53' }, { port: 53 }],
    ['source ports', { type: 'source_port', payload: '1000' }, { source_port: 1000 }],
    ['texts', { type: 'domain_suffix', payload: 'a.example,b.example' }, { domain_suffix: ['a.example', 'b.example'] }],
    ['a private-address rule', { type: 'ip_is_private', payload: 'true' }, { ip_is_private: true }],
    ['a clash mode', { type: 'clash_mode', payload: 'Direct' }, { clash_mode: 'Direct' }],
    ['an inline rule', { type: 'inline', payload: '{"network":["udp"]}' }, { network: ['udp'] }],
    ['rule sets by id', { type: 'rule_set', payload: 'ID_rs_lan,ID_gone,ID_rs_ads' }, { rule_set: ['private-lan', 'ads'] }],
    ['an inverted rule', { type: 'network', payload: 'tcp', invert: true }, { network: 'tcp', invert: true }],
  ])('route rule: %s', async (_, rule, fields) => {
    const config = await alpha((p) => {
      p.route.rules = [{ ...p.route.rules[0], action: 'route', outbound: 'ID_direct', invert: false, ...rule }]
    })
    expect(config.route.rules).toEqual([{ action: 'route', ...fields, outbound: 'direct-out' }])
  })

  it.each<[string, Partial<Profile['route']['rules'][number]>, Record<string, unknown>]>([
    ['sniff with protocols', { action: 'sniff', sniffer: ['tls', 'http'] }, { sniffer: ['tls', 'http'] }],
    ['sniff without protocols', { action: 'sniff', sniffer: [] }, {}],
    ['resolve', { action: 'resolve', strategy: 'prefer_ipv4', server: 'ID_dns_local' }, { strategy: 'prefer_ipv4', server: 'local' }],
    ['resolve, default strategy', { action: 'resolve', strategy: 'default', server: 'ID_dns_local' }, { server: 'local' }],
    ['route options', { action: 'route-options', outbound: '{"udp_connect":true}' }, { udp_connect: true }],
    ['reject', { action: 'reject', outbound: 'ID_select' }, {}],
    ['route to a missing group', { action: 'route', outbound: 'ID_gone' }, {}],
  ])('route action: %s', async (_, rule, fields) => {
    const config = await alpha((p) => {
      p.route.rules = [{ ...p.route.rules[0], type: 'network', payload: 'tcp', ...rule }]
    })
    expect(config.route.rules).toEqual([{ action: rule.action, network: 'tcp', ...fields }])
  })

  it('leaves out disabled inbounds and the rules that name them', async () => {
    const config = await alpha((p) => {
      p.inbounds[1].enable = false
      p.route.rules = [
        { ...p.route.rules[0], type: 'inbound', payload: 'ID_tun', action: 'route', outbound: 'ID_select' },
        { ...p.route.rules[0], type: 'inbound', payload: 'ID_mixed', action: 'route', outbound: 'ID_select' },
      ]
    })
    expect(config.inbounds.map((i: any) => i.tag)).toEqual(['mixed-in'])
    expect(config.route.rules).toEqual([{ action: 'route', inbound: 'mixed-in', outbound: 'select' }])
  })

  it('keeps the fake-IP server and rule only while fake IP is on', async () => {
    const off = await alpha()
    expect(off.dns.servers.map((s: any) => s.tag)).not.toContain('fakeip')
    expect(off.dns.rules.some((r: any) => r.type === 'logical')).toBe(false)
    const on = await alpha((p) => (p.dns.fakeip.enabled = true))
    expect(on.dns.servers.map((s: any) => s.tag)).toContain('fakeip')
    const fake = on.dns.rules.find((r: any) => r.type === 'logical')
    expect(fake).toMatchObject({ action: 'route', server: 'fakeip', mode: 'and' })
    expect(fake).not.toHaveProperty('__is_fake_ip')
  })

  it('reads subscription servers once and adds them after the groups', async () => {
    const { setProfileSources } = await import('./sources')
    host.files.set('data/subscribes/sub.json', JSON.stringify([
      { type: 'direct', tag: 'HK-1' },
      { type: 'direct', tag: 'JP-1' },
      { type: 'direct', tag: 'US-1' },
    ]))
    setProfileSources({
      getSubscription: (id) => (id === 'ID_sub' ? { id, name: 'Sub', path: 'data/subscribes/sub.json' } : undefined),
      getRuleset: () => undefined,
    })
    try {
      const config = await alpha((p) => {
        const select = p.outbounds[1]
        select.include = 'HK|JP|US'
        select.exclude = 'US'
        select.outbounds = [
          { id: 'ID_sub', tag: 'Sub', type: 'Subscription' },
          { id: 'x', tag: 'JP-1', type: 'ID_sub' },
          { id: 'y', tag: 'US-1', type: 'ID_sub' },
          { id: 'z', tag: 'HK-1', type: 'ID_missing' },
        ]
      })
      expect(config.outbounds[1].outbounds).toEqual(['HK-1', 'JP-1', 'JP-1'])
      expect(config.outbounds.map((o: any) => o.tag)).toEqual(['proxy', 'select', 'auto', 'direct-out', 'HK-1', 'JP-1', 'US-1'])
    } finally {
      setProfileSources(undefined)
    }
  })
})

describe('mixin, script and plugins', () => {
  it('"gui" priority only adds what the generated configuration lacks', async () => {
    const p = alphaProfile()
    p.mixin = { priority: 'gui', config: JSON.stringify({ log: { level: 'error', output: 'x.log' }, route: { final: 'x' }, ntp: { enabled: false } }) }
    const config = await generateConfig(p, false)
    expect(config.log.level).toBe('info')
    expect(config.route.final).toBe('select')
    expect(config.ntp).toEqual({ enabled: false })
  })

  it('"mixin" priority wins; lists replace', async () => {
    const p = alphaProfile()
    p.mixin = { priority: 'mixin', config: JSON.stringify({ log: { level: 'error' }, experimental: { clash_api: { access_control_allow_origin: ['http://a'] } } }) }
    const config = await generateConfig(p, false)
    expect(config.log).toMatchObject({ level: 'error', timestamp: false })
    expect(config.experimental.clash_api.access_control_allow_origin).toEqual(['http://a'])
  })

  it.each<[string, string, unknown]>([
    ['a text result', 'const onGenerate = async () => "config"', 'Wrong result'],
    ['no result', 'async function onGenerate() {}', 'Wrong result'],
    ['a thrown error', 'async function onGenerate() { throw new Error("bad script") }', 'bad script'],
    ['a thrown text', 'async function onGenerate() { throw "plain" }', 'plain'],
    ['a syntax error', 'async function onGenerate( {', expect.stringMatching(/./)],
  ])('a script with %s fails the generation', async (_, code, reason) => {
    const p = alphaProfile()
    p.script.code = code
    await expect(generateConfig(p, false)).rejects.toEqual(reason)
  })

  it('runs the script in the global scope and the plugins hook after it', async () => {
    ;(globalThis as any).Plugins = { marker: 'from-plugins' }
    const p = alphaProfile()
    p.script.code = 'async function onGenerate(c) { c.scripted = Plugins.marker; return c }'
    const seen: any[] = []
    setGenerateHook((config, profile) => {
      seen.push([config.scripted, profile])
      return { ...config, hooked: true }
    })
    const config = await generateConfig(p, false)
    expect(seen).toEqual([['from-plugins', p]])
    expect(config).toMatchObject({ scripted: 'from-plugins', hooked: true })
    delete (globalThis as any).Plugins
  })

  it.each([
    ['mixin', (p: Profile) => (p.mixin.config = '{not json')],
    ['inline rule', (p: Profile) => (p.route.rules[0] = { ...p.route.rules[0], type: 'inline', payload: '{' })],
    ['inline rule set', (p: Profile) => (p.route.rule_set[0].rules = '[')],
  ])('a %s that is not JSON fails with the parse error', async (_, change) => {
    const p = alphaProfile()
    change(p)
    await expect(generateConfig(p, false)).rejects.toBeInstanceOf(SyntaxError)
  })

  it('a failed write throws the host text', async () => {
    host.answer('Writefile', () => fail('open config.json: permission denied'))
    await expect(generateConfigFile(keyProfile())).rejects.toBe('open config.json: permission denied')
  })
})
