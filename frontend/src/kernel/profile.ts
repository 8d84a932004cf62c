// The profile record: the interface's description of one sing-box set-up, as
// stored in data/profiles.yaml. References between its parts are ids; the
// generator turns them into tags.
import { buildSettings } from '../settings'
import { sampleID } from '../utils'

export type LogLevel = 'trace' | 'debug' | 'info' | 'warn' | 'error' | 'fatal' | 'panic'

export interface ProfileLog {
  disabled: boolean
  level: LogLevel | string
  output: string
  timestamp: boolean
}

export interface ClashApi {
  external_controller: string
  external_ui: string
  external_ui_download_url: string
  /** id of an outbound group */
  external_ui_download_detour: string
  secret: string
  default_mode: 'global' | 'rule' | 'direct' | string
  access_control_allow_origin: string[]
  access_control_allow_private_network: boolean
}

export interface CacheFile {
  enabled: boolean
  path: string
  cache_id: string
  store_fakeip: boolean
  store_rdrc: boolean
  rdrc_timeout: string
}

export interface ListenOptions {
  listen: string
  listen_port: number
  tcp_fast_open: boolean
  tcp_multi_path: boolean
  udp_fragment: boolean
}

export interface ListenInbound {
  listen: ListenOptions
  /** "name:password" */
  users: string[]
}

export interface TunOptions {
  interface_name: string
  address: string[]
  mtu: number
  auto_route: boolean
  strict_route: boolean
  route_address: string[]
  endpoint_independent_nat: boolean
  stack: 'system' | 'gvisor' | 'mixed' | string
}

export type InboundType = 'mixed' | 'socks' | 'http' | 'tun'

export interface Inbound {
  id: string
  type: InboundType | string
  tag: string
  enable: boolean
  tun?: TunOptions
  mixed?: ListenInbound
  socks?: ListenInbound
  http?: ListenInbound
}

/** A member of a "selector" or "urltest" group. */
export interface GroupMember {
  id: string
  tag: string
  /** "Built-in", "Subscription", or the id of the subscription holding the server */
  type: string
}

export interface VlessTls {
  enabled: boolean
  server_name: string
  alpn: string | string[]
  utls: { enabled: boolean; fingerprint: string }
  reality: { enabled: boolean; public_key: string }
}

export interface VlessServer {
  id: string
  tag: string
  type: 'vless'
  server: string
  server_port: number
  uuid: string
  flow: string
  tls?: VlessTls
  packet_encoding: string
  /** display name taken from the key's "#" part */
  tag_name: string
}

export interface OutboundGroup {
  id: string
  tag: string
  type: 'selector' | 'urltest' | 'direct' | 'vless' | string
  outbounds: Array<GroupMember | VlessServer>
  interrupt_exist_connections: boolean
  url: string
  interval: string
  tolerance: number
  include: string
  exclude: string
}

export interface RouteRule {
  id: string
  type: string
  payload: string
  invert: boolean
  action: 'route' | 'route-options' | 'reject' | 'hijack-dns' | 'sniff' | 'resolve' | string
  outbound: string
  sniffer: string[]
  strategy: string
  server: string
}

export interface RuleSet {
  id: string
  type: 'inline' | 'local' | 'remote' | string
  tag: string
  format: 'source' | 'binary' | string
  url: string
  download_detour: string
  update_interval?: string
  rules?: string
  path?: string
}

export interface DnsServer {
  id: string
  tag: string
  address: string
  address_resolver: string
  detour: string
  strategy: string
  client_subnet: string
}

export interface DnsRule {
  id: string
  type: string
  payload: string
  action: 'route' | 'route-options' | 'reject' | string
  server: string
  invert: boolean
}

export interface FakeIp {
  enabled: boolean
  inet4_range: string
  inet6_range: string
}

export interface ProfileRoute {
  rules: RouteRule[]
  rule_set: RuleSet[]
  auto_detect_interface: boolean
  default_interface: string
  final: string
  find_process: boolean
}

export interface ProfileDns {
  servers: DnsServer[]
  rules: DnsRule[]
  fakeip: FakeIp
  disable_cache: boolean
  disable_expire: boolean
  independent_cache: boolean
  client_subnet: string
  final: string
  strategy: string
}

export interface Profile {
  id: string
  name: string
  log: ProfileLog
  experimental: { clash_api: ClashApi; cache_file: CacheFile }
  inbounds: Inbound[]
  outbounds: OutboundGroup[]
  route: ProfileRoute
  dns: ProfileDns
  mixin: { priority: 'mixin' | 'gui' | string; config: string }
  script: { code: string }
}

// Defaults of new sub-records.

export function defaultLog(): ProfileLog {
  return { disabled: false, level: 'info', output: '', timestamp: false }
}

export function defaultClashApi(): ClashApi {
  return {
    external_controller: '127.0.0.1:20123',
    external_ui: '',
    external_ui_download_url: '',
    external_ui_download_detour: 'outbound-direct',
    secret: sampleID(),
    default_mode: 'rule',
    access_control_allow_origin: ['*'],
    access_control_allow_private_network: false,
  }
}

export function defaultCacheFile(): CacheFile {
  return { enabled: true, path: 'cache.db', cache_id: '', store_fakeip: true, store_rdrc: true, rdrc_timeout: '7d' }
}

export function defaultExperimental(): Profile['experimental'] {
  return { clash_api: defaultClashApi(), cache_file: defaultCacheFile() }
}

export function defaultListen(): ListenOptions {
  return { listen: '127.0.0.1', listen_port: 20122, tcp_fast_open: false, tcp_multi_path: false, udp_fragment: false }
}

export function defaultTun(): TunOptions {
  return {
    interface_name: '',
    address: ['172.18.0.1/30', 'fdfe:dcba:9876::1/126'],
    mtu: 9000,
    auto_route: true,
    strict_route: true,
    route_address: ['0.0.0.0/1', '128.0.0.0/1', '::/1', '8000::/1'],
    endpoint_independent_nat: false,
    stack: 'mixed',
  }
}

export function defaultGroup(): OutboundGroup {
  return {
    id: sampleID(),
    tag: '',
    type: 'selector',
    outbounds: [],
    interrupt_exist_connections: true,
    url: buildSettings().connectivityCheckUrl,
    interval: '3m',
    tolerance: 150,
    include: '',
    exclude: '',
  }
}

export function defaultFakeIp(): FakeIp {
  return { enabled: false, inet4_range: '198.18.0.0/15', inet6_range: 'fc00::/18' }
}

export function defaultRoute(): ProfileRoute {
  return { rules: [], rule_set: [], auto_detect_interface: true, default_interface: '', final: '', find_process: false }
}

export function defaultDns(): ProfileDns {
  return {
    servers: [],
    rules: [],
    fakeip: defaultFakeIp(),
    disable_cache: false,
    disable_expire: false,
    independent_cache: false,
    client_subnet: '',
    final: '',
    strategy: 'default',
  }
}

/** Payload of the DNS rule that sends ordinary names to the fake-IP server. */
export function fakeIpRulePayload(suffixes: string[] = defaultFakeIpFilter()): string {
  return JSON.stringify(
    {
      __is_fake_ip: true,
      type: 'logical',
      mode: 'and',
      rules: [{ domain_suffix: suffixes, invert: true }, { query_type: ['A', 'AAAA'] }],
    },
    null,
    2,
  )
}

export function defaultFakeIpFilter(): string[] {
  return [
    '.lan',
    '.localdomain',
    '.example',
    '.invalid',
    '.localhost',
    '.test',
    '.local',
    '.home.arpa',
    ...buildSettings().windowsConnectivityDomains,
  ]
}

export function defaultMixin(): Profile['mixin'] {
  return { priority: 'mixin', config: '{}' }
}

export const IDENTITY_SCRIPT = 'const onGenerate = async (config) => {\n  return config\n}\n'

export function defaultScript(): Profile['script'] {
  return { code: IDENTITY_SCRIPT }
}

/** The public DNS-over-HTTPS resolver the key profile and the fixed DNS use. */
export function dohResolverUrl(): string {
  return buildSettings().dohResolver
}
