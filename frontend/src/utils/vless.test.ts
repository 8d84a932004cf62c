import { describe, expect, it } from 'vitest'
import type { Profile } from '../kernel/profile'
import { buildVlessLink, createKeyProfile, KEY_PROFILE_ID, parseVlessLink, type VlessKey } from './vless'

const UUID = 'bf000d23-0752-40b4-affe-68f7707a9661'
const PBK = 'XDBjEAk-BHBlmizpKH6QobmqgHcrgcVr8kZNGATGNXM'
const FULL =
  `vless://${UUID}@203.0.113.7:443?security=reality&sni=www.example.com&alpn=h2&fp=chrome` +
  `&pbk=${PBK}&type=tcp&flow=xtls-rprx-vision&encryption=none#Tolvex-DE`

const key = (over: Partial<VlessKey>): VlessKey => ({
  id: UUID,
  address: '203.0.113.7',
  port: 443,
  security: '',
  sni: '',
  alpn: '',
  fp: '',
  pbk: '',
  type: '',
  flow: '',
  encryption: '',
  tag: '',
  ...over,
})

describe('parseVlessLink', () => {
  it.each<[string, string, VlessKey]>([
    [
      'every field',
      FULL,
      key({
        security: 'reality',
        sni: 'www.example.com',
        alpn: 'h2',
        fp: 'chrome',
        pbk: PBK,
        type: 'tcp',
        flow: 'xtls-rprx-vision',
        encryption: 'none',
        tag: 'Tolvex-DE',
      }),
    ],
    ['no query, no name', `vless://${UUID}@203.0.113.7:443`, key({})],
    ['name kept URL-escaped', `vless://${UUID}@203.0.113.7:443#Tolvex%20DE`, key({ tag: 'Tolvex%20DE' })],
    ['query values URL-decoded', `vless://${UUID}@h.example:8443?sni=a%2Eb.example&alpn=h2%2Chttp%2F1.1`,
      key({ address: 'h.example', port: 8443, sni: 'a.b.example', alpn: 'h2,http/1.1' })],
    ['port read from its leading digits', `vless://${UUID}@203.0.113.7:443abc?fp=firefox`, key({ fp: 'firefox' })],
    ['further "#", "@" and "?" pieces dropped', `vless://${UUID}@203.0.113.7:443?fp=a?x=1#one#two`,
      key({ fp: 'a', tag: 'one' })],
    ['empty name after "#"', `vless://${UUID}@203.0.113.7:443#`, key({})],
  ])('%s', (_, link, expected) => {
    expect(parseVlessLink(link)).toEqual(expected)
  })

  it.each([
    ['not a vless link', `vmess://${UUID}@203.0.113.7:443`],
    ['upper-case scheme', `VLESS://${UUID}@203.0.113.7:443`],
    ['no "@"', 'vless://203.0.113.7:443?sni=x'],
    ['no port', `vless://${UUID}@203.0.113.7?sni=x`],
    ['empty port', `vless://${UUID}@203.0.113.7:?sni=x`],
    ['port that is not a number', `vless://${UUID}@203.0.113.7:https`],
    ['port 0', `vless://${UUID}@203.0.113.7:0`],
    ['port above 65535', `vless://${UUID}@203.0.113.7:70000`],
    ['bracketed IPv6 address', `vless://${UUID}@[2001:db8::1]:443`],
    ['empty text', ''],
  ])('refuses %s', (_, link) => {
    expect(parseVlessLink(link)).toBeUndefined()
  })
})

describe('buildVlessLink', () => {
  it('rebuilds a pasted key in its own order and encoding', () => {
    const profile = createKeyProfile(parseVlessLink(FULL)!)
    expect(buildVlessLink(profile)).toBe(
      `vless://${UUID}@203.0.113.7:443?security=reality&sni=www.example.com&alpn=h2&fp=chrome` +
        `&pbk=${PBK}&type=tcp&flow=xtls-rprx-vision&encryption=none#Tolvex-DE`,
    )
  })

  it.each<[string, string, string]>([
    ['a key without a query keeps empty sni and alpn, drops fp and pbk', `vless://${UUID}@h.example:443`,
      `vless://${UUID}@h.example:443?security=reality&sni=&alpn=&type=tcp&flow=&encryption=none`],
    ['form-style encoding of values', `vless://${UUID}@h.example:443?alpn=h2%2Chttp%2F1.1&sni=a%20b`,
      `vless://${UUID}@h.example:443?security=reality&sni=a+b&alpn=h2%2Chttp%2F1.1&type=tcp&flow=&encryption=none`],
    ['an escaped name stays escaped', `vless://${UUID}@h.example:443#Tolvex%20DE`,
      `vless://${UUID}@h.example:443?security=reality&sni=&alpn=&type=tcp&flow=&encryption=none#Tolvex%20DE`],
  ])('%s', (_, link, rebuilt) => {
    expect(buildVlessLink(createKeyProfile(parseVlessLink(link)!))).toBe(rebuilt)
    // The rebuilt link reads back to the same key, apart from the parameters the template fixes.
    const again = parseVlessLink(rebuilt)!
    const first = parseVlessLink(link)!
    expect({ ...again, security: '', type: '', encryption: '' }).toEqual({ ...first, security: '', type: '', encryption: '' })
  })

  it('takes the first ALPN name of a list', () => {
    const profile = createKeyProfile(parseVlessLink(FULL)!)
    const server = profile.outbounds[0].outbounds[0] as any
    server.tls.alpn = ['h2', 'http/1.1']
    expect(buildVlessLink(profile)).toContain('&alpn=h2&')
  })

  it('leaves the TLS parameters out when the server has no tls', () => {
    const profile = createKeyProfile(parseVlessLink(FULL)!)
    delete (profile.outbounds[0].outbounds[0] as any).tls
    expect(buildVlessLink(profile)).toBe(
      `vless://${UUID}@203.0.113.7:443?type=tcp&flow=xtls-rprx-vision&encryption=none#Tolvex-DE`,
    )
  })

  it.each<[string, (p: Profile) => unknown]>([
    ['no groups', (p) => (p.outbounds = [])],
    ['no members', (p) => (p.outbounds[0].outbounds = [])],
    ['a first member that is not vless', (p) => (p.outbounds[0].outbounds[0] = { id: 'x', tag: 'x', type: 'Built-in' })],
  ])('gives "" with %s', (_, change) => {
    const profile = createKeyProfile(parseVlessLink(FULL)!)
    change(profile)
    expect(buildVlessLink(profile)).toBe('')
    expect(buildVlessLink(undefined)).toBe('')
  })
})

describe('createKeyProfile', () => {
  it('fills the server record from the key and keeps TLS, uTLS and REALITY on for a bare key', () => {
    const profile = createKeyProfile(parseVlessLink(`vless://${UUID}@h.example:443`)!)
    expect(profile.id).toBe(KEY_PROFILE_ID)
    expect(profile.outbounds[0].id).toBe(UUID)
    expect(profile.outbounds[0].outbounds[0]).toEqual({
      id: 'proxy',
      tag: 'proxy',
      type: 'vless',
      server: 'h.example',
      server_port: 443,
      uuid: UUID,
      flow: '',
      tls: {
        enabled: true,
        server_name: '',
        alpn: '',
        utls: { enabled: true, fingerprint: '' },
        reality: { enabled: true, public_key: '' },
      },
      packet_encoding: '',
      tag_name: '',
    })
  })

  it('builds the whole key-import template', () => {
    const profile = createKeyProfile(parseVlessLink(FULL)!)
    expect(profile).toEqual({
      id: 'ID_Tolvex',
      name: 'Tolvex',
      log: { disabled: false, level: 'info', output: '', timestamp: true },
      experimental: {
        clash_api: {
          external_controller: '127.0.0.1:20123',
          external_ui: '',
          external_ui_download_url: '',
          external_ui_download_detour: '',
          secret: expect.stringMatching(/^ID_/),
          default_mode: 'global',
          access_control_allow_origin: ['*'],
          access_control_allow_private_network: false,
        },
        cache_file: { enabled: false, path: 'cache.db', cache_id: '', store_fakeip: false, store_rdrc: false, rdrc_timeout: '7d' },
      },
      inbounds: [
        {
          id: 'tun-in',
          type: 'tun',
          tag: 'tun-in',
          enable: true,
          tun: {
            interface_name: '',
            mtu: 9000,
            auto_route: true,
            strict_route: true,
            endpoint_independent_nat: true,
            stack: 'mixed',
            address: ['172.19.0.1/28'],
            route_address: ['0.0.0.0/1', '128.0.0.0/1'],
          },
        },
      ],
      outbounds: [
        {
          id: UUID,
          tag: 'proxy',
          type: 'vless',
          url: '',
          interval: '3m',
          tolerance: 150,
          interrupt_exist_connections: true,
          include: '',
          exclude: '',
          outbounds: [
            {
              id: 'proxy',
              tag: 'proxy',
              type: 'vless',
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
              tag_name: 'Tolvex-DE',
            },
          ],
        },
      ],
      route: { rules: [], rule_set: [], auto_detect_interface: true, default_interface: '', final: 'proxy', find_process: false },
      dns: {
        servers: [
          {
            id: 'dns-remote',
            tag: 'dns-remote',
            address: 'https://1.1.1.1/dns-query',
            address_resolver: 'dns-direct',
            strategy: 'ipv4_only',
            detour: '',
            client_subnet: '',
          },
        ],
        rules: [],
        fakeip: { enabled: false, inet4_range: '198.18.0.0/15', inet6_range: 'fc00::/18' },
        disable_cache: false,
        disable_expire: false,
        independent_cache: false,
        client_subnet: '',
        final: 'dns-remote',
        strategy: 'ipv4_only',
      },
      mixin: { priority: 'mixin', config: '{}' },
      script: { code: expect.stringContaining('onGenerate') },
    })
  })

  it('makes a fresh controller secret for every profile', () => {
    const k = parseVlessLink(FULL)!
    const a = createKeyProfile(k).experimental.clash_api.secret
    const b = createKeyProfile(k).experimental.clash_api.secret
    expect(a).toMatch(/^ID_[0-9a-z]{1,8}$/)
    expect(a).not.toBe(b)
  })
})
