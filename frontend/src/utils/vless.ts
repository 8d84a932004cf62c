// Access keys: the VLESS links the service issues, and the profile a key becomes.
import {
  dohResolverUrl,
  defaultFakeIp,
  defaultMixin,
  defaultScript,
  type Profile,
  type VlessServer,
} from '../kernel/profile'
import { sampleID } from '.'

/** The id of the program's one profile, the one a pasted key becomes. */
export const KEY_PROFILE_ID = 'ID_Tolvex'

/** A parsed access key: "vless://" id "@" address ":" port "?" query "#" tag. */
export interface VlessKey {
  id: string
  address: string
  port: number
  security: string
  sni: string
  alpn: string
  fp: string
  pbk: string
  type: string
  flow: string
  encryption: string
  tag: string
}

const QUERY_KEYS = ['security', 'sni', 'alpn', 'fp', 'pbk', 'type', 'flow', 'encryption'] as const

/**
 * Reads an access key. Gives undefined for anything that is not a usable
 * VLESS link: no "vless://", no "@", or no port number the core could dial.
 * Bracketed IPv6 addresses are not supported.
 */
export function parseVlessLink(text: string): VlessKey | undefined {
  if (typeof text !== 'string' || !text.startsWith('vless://')) return undefined
  const [body, name] = text.split('#')
  const [id, rest] = body.replace('vless://', '').split('@')
  if (rest === undefined) return undefined
  const [hostPart, query = ''] = rest.split('?')
  if (hostPart.startsWith('[')) return undefined
  const [address, portText = ''] = hostPart.split(':')
  // A port is read from its leading digits; a key without one would never connect.
  const digits = /^\d+/.exec(portText)
  if (!digits) return undefined
  const port = parseInt(digits[0], 10)
  if (port < 1 || port > 65535) return undefined
  const params = new URLSearchParams(query)
  const key = { id, address, port, tag: name ?? '' } as VlessKey
  for (const k of QUERY_KEYS) key[k] = params.get(k) ?? ''
  return key
}

/** The key link of a profile, rebuilt from its server record; "" when it has none. */
export function buildVlessLink(profile: Profile | undefined): string {
  const server = profile?.outbounds?.[0]?.outbounds?.[0] as VlessServer | undefined
  if (!server || server.type !== 'vless') return ''
  const query = new URLSearchParams()
  const tls = server.tls
  if (tls) {
    query.append('security', 'reality')
    query.append('sni', tls.server_name ?? '')
    query.append('alpn', (Array.isArray(tls.alpn) ? tls.alpn[0] : tls.alpn) ?? '')
    if (tls.utls?.fingerprint) query.append('fp', tls.utls.fingerprint)
    if (tls.reality?.public_key) query.append('pbk', tls.reality.public_key)
  }
  query.append('type', 'tcp')
  query.append('flow', server.flow ?? '')
  query.append('encryption', 'none')
  const link = `vless://${server.uuid}@${server.server}:${server.server_port}?${query.toString()}`
  return server.tag_name ? `${link}#${server.tag_name}` : link
}

/** The program's own profile for a parsed key. Every call makes a fresh controller secret. */
export function createKeyProfile(k: VlessKey): Profile {
  const server: VlessServer = {
    id: 'proxy',
    tag: 'proxy',
    type: 'vless',
    server: k.address,
    server_port: k.port,
    uuid: k.id,
    flow: k.flow,
    tls: {
      enabled: true,
      server_name: k.sni,
      alpn: k.alpn,
      utls: { enabled: true, fingerprint: k.fp },
      reality: { enabled: true, public_key: k.pbk },
    },
    packet_encoding: '',
    tag_name: k.tag,
  }
  return {
    id: KEY_PROFILE_ID,
    name: 'Tolvex',
    log: { disabled: false, level: 'info', output: '', timestamp: true },
    experimental: {
      clash_api: {
        external_controller: '127.0.0.1:20123',
        external_ui: '',
        external_ui_download_url: '',
        external_ui_download_detour: '',
        secret: sampleID(),
        default_mode: 'global',
        access_control_allow_origin: ['*'],
        access_control_allow_private_network: false,
      },
      cache_file: {
        enabled: false,
        path: 'cache.db',
        cache_id: '',
        store_fakeip: false,
        store_rdrc: false,
        rdrc_timeout: '7d',
      },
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
        id: k.id,
        tag: 'proxy',
        type: 'vless',
        url: '',
        interval: '3m',
        tolerance: 150,
        interrupt_exist_connections: true,
        include: '',
        exclude: '',
        outbounds: [server],
      },
    ],
    route: {
      rules: [],
      rule_set: [],
      auto_detect_interface: true,
      default_interface: '',
      final: 'proxy',
      find_process: false,
    },
    dns: {
      servers: [
        {
          id: 'dns-remote',
          tag: 'dns-remote',
          address: dohResolverUrl(),
          address_resolver: 'dns-direct',
          strategy: 'ipv4_only',
          detour: '',
          client_subnet: '',
        },
      ],
      rules: [],
      fakeip: defaultFakeIp(),
      disable_cache: false,
      disable_expire: false,
      independent_cache: false,
      client_subnet: '',
      final: 'dns-remote',
      strategy: 'ipv4_only',
    },
    mixin: defaultMixin(),
    script: defaultScript(),
  }
}

// Scripts (and the end-to-end tests) build the key profile the way the key view does.
