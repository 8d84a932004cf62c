// Fixtures for the profile and generator tests.
import { vi } from 'vitest'
import { defaultFakeIp, fakeIpRulePayload, IDENTITY_SCRIPT, type Profile, type RouteRule } from './profile'

export const UUID = 'bf000d23-0752-40b4-affe-68f7707a9661'
export const PBK = 'XDBjEAk-BHBlmizpKH6QobmqgHcrgcVr8kZNGATGNXM'
export const KEY_LINK =
  `vless://${UUID}@203.0.113.7:443?security=reality&sni=www.example.com&alpn=h2&fp=chrome` +
  `&pbk=${PBK}&type=tcp&flow=xtls-rprx-vision&encryption=none#Tolvex-DE`

const rule = (over: Partial<RouteRule>): RouteRule => ({
  id: 'r',
  type: 'network',
  payload: 'tcp',
  invert: false,
  action: 'route',
  outbound: '',
  sniffer: [],
  strategy: 'default',
  server: '',
  ...over,
})

/** A profile that uses most of what the record can say, for branch "alpha". */
export function alphaProfile(): Profile {
  return {
    id: 'ID_alpha',
    name: 'Alpha',
    log: { disabled: false, level: 'info', output: '', timestamp: false },
    experimental: {
      clash_api: {
        external_controller: '127.0.0.1:20123',
        external_ui: '',
        external_ui_download_url: '',
        external_ui_download_detour: 'ID_direct',
        secret: 'ID_secret1',
        default_mode: 'rule',
        access_control_allow_origin: ['*'],
        access_control_allow_private_network: false,
      },
      cache_file: { enabled: false, path: 'cache.db', cache_id: '', store_fakeip: false, store_rdrc: false, rdrc_timeout: '7d' },
    },
    inbounds: [
      {
        id: 'ID_mixed',
        type: 'mixed',
        tag: 'mixed-in',
        enable: true,
        mixed: {
          listen: { listen: '127.0.0.1', listen_port: 20122, tcp_fast_open: false, tcp_multi_path: false, udp_fragment: false },
          users: ['me:pa:ss:word'],
        },
      },
      {
        id: 'ID_tun',
        type: 'tun',
        tag: 'tun-in',
        enable: true,
        tun: {
          interface_name: '',
          address: ['172.18.0.1/30'],
          mtu: 9000,
          auto_route: true,
          strict_route: true,
          route_address: ['0.0.0.0/1', '128.0.0.0/1'],
          endpoint_independent_nat: false,
          stack: 'mixed',
        },
      },
    ],
    outbounds: [
      {
        id: 'ID_proxy',
        tag: 'key',
        type: 'vless',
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
              alpn: ['h2', ''],
              utls: { enabled: true, fingerprint: 'chrome' },
              reality: { enabled: true, public_key: PBK },
            },
            packet_encoding: '',
            tag_name: 'Tolvex',
          },
        ],
        interrupt_exist_connections: true,
        url: '',
        interval: '3m',
        tolerance: 150,
        include: '',
        exclude: '',
      },
      {
        id: 'ID_select',
        tag: 'select',
        type: 'selector',
        outbounds: [
          { id: 'ID_auto', tag: 'auto', type: 'Built-in' },
          { id: 'ID_proxy', tag: 'proxy', type: 'Built-in' },
          { id: 'ID_direct', tag: 'direct-out', type: 'Built-in' },
        ],
        interrupt_exist_connections: true,
        url: '',
        interval: '3m',
        tolerance: 150,
        include: '',
        exclude: '',
      },
      {
        id: 'ID_auto',
        tag: 'auto',
        type: 'urltest',
        outbounds: [{ id: 'ID_proxy', tag: 'proxy', type: 'Built-in' }],
        interrupt_exist_connections: false,
        url: 'https://www.gstatic.com/generate_204',
        interval: '3m',
        tolerance: 150,
        include: '',
        exclude: '',
      },
      {
        id: 'ID_direct',
        tag: 'direct-out',
        type: 'direct',
        outbounds: [],
        interrupt_exist_connections: true,
        url: '',
        interval: '3m',
        tolerance: 150,
        include: '',
        exclude: '',
      },
    ],
    route: {
      rules: [
        rule({ id: 'r1', type: 'protocol', payload: 'dns', action: 'hijack-dns' }),
        rule({ id: 'r2', type: 'rule_set', payload: 'ID_rs_ads', action: 'reject' }),
        rule({ id: 'r3', type: 'ip_is_private', payload: 'true', outbound: 'ID_direct' }),
        rule({ id: 'r4', type: 'clash_mode', payload: 'Direct', outbound: 'ID_direct' }),
        rule({ id: 'r5', type: 'rule_set', payload: 'ID_rs_lan', outbound: 'ID_direct' }),
        rule({ id: 'r6', type: 'port', payload: '80,443', action: 'sniff', sniffer: ['http', 'tls'] }),
      ],
      rule_set: [
        { id: 'ID_rs_lan', type: 'inline', tag: 'private-lan', format: 'source', url: '', download_detour: '',
          rules: '[{"ip_cidr":["10.0.0.0/8"]}]' },
        { id: 'ID_rs_ads', type: 'remote', tag: 'ads', format: 'binary', url: 'https://rules.example/ads.srs',
          download_detour: 'ID_direct', update_interval: '1d' },
      ],
      auto_detect_interface: true,
      default_interface: '',
      final: 'ID_select',
      find_process: false,
    },
    dns: {
      servers: [
        { id: 'ID_dns_remote', tag: 'remote', address: 'https://1.1.1.1/dns-query', address_resolver: '', detour: 'ID_select',
          strategy: 'ipv4_only', client_subnet: '' },
        { id: 'ID_dns_local', tag: 'local', address: 'local', address_resolver: '', detour: 'ID_direct', strategy: 'default',
          client_subnet: '' },
        { id: 'ID_dns_fake', tag: 'fakeip', address: 'fakeip', address_resolver: '', detour: '', strategy: 'default',
          client_subnet: '' },
      ],
      rules: [
        { id: 'd1', type: 'inline', payload: fakeIpRulePayload(), action: 'route', server: 'ID_dns_fake', invert: false },
        { id: 'd2', type: 'domain_suffix', payload: 'lan.example', action: 'route', server: 'ID_dns_local', invert: false },
        { id: 'd3', type: 'domain', payload: 'ads.example', action: 'reject', server: 'default', invert: false },
      ],
      fakeip: defaultFakeIp(),
      disable_cache: false,
      disable_expire: false,
      independent_cache: false,
      client_subnet: '',
      final: 'ID_dns_remote',
      strategy: 'default',
    },
    mixin: { priority: 'mixin', config: '{}' },
    script: { code: IDENTITY_SCRIPT },
  }
}

/** Runs fake timers until the promise settles, then gives its outcome. */
export async function settle<T>(promise: Promise<T>, maxSteps = 200): Promise<T> {
  let done = false
  promise.then(
    () => (done = true),
    () => (done = true),
  )
  for (let i = 0; i < maxSteps && !done; i++) await vi.advanceTimersByTimeAsync(25)
  return promise
}
