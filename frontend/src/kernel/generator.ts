// Turns a profile into the sing-box configuration and writes it as config.json
// into the core's folder.
import { GetSingBoxConfigDir, Readfile, Writefile } from '../api'
import { AsyncFunction } from '../utils/helpers'
import { useAppSettingsStore } from '../stores/appSettings'
import { deepAssign, isPlainRecord } from '../utils'
import { failureMessage } from '../utils/errors'
import { dohResolverUrl, type GroupMember, type OutboundGroup, type Profile, type VlessServer } from './profile'
import { profileSources } from './sources'

type Rec = Record<string, any>

/** The plugins' generate hook: gets the configuration and the profile, returns the configuration to use. */
export type GenerateHook = (config: Rec, profile: Profile) => Promise<Rec> | Rec

let generateHook: GenerateHook = (config) => config

/** Installs the plugins' generate hook; undefined restores the pass-through. */
export function setGenerateHook(hook: GenerateHook | undefined): void {
  generateHook = hook ?? ((config) => config)
}

/** A copy without the keys whose value is undefined (references that named nothing). */
function pruned<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

/** Lays `mixin` under `config`: only keys the configuration lacks are added, at any depth. */
function mergeUnder(config: Rec, mixin: Rec): void {
  for (const [key, value] of Object.entries(mixin)) {
    if (key === '__proto__') continue
    if (!(key in config)) config[key] = value
    else if (isPlainRecord(config[key]) && isPlainRecord(value)) mergeUnder(config[key], value)
  }
}

/** The `tls` of a server outbound; an empty ALPN name would make every handshake fail, so it is left out. */
function serverTls(tls: VlessServer['tls']): Rec | undefined {
  if (!tls) return undefined
  const out: Rec = { ...tls }
  const alpn = Array.isArray(tls.alpn) ? tls.alpn.filter((a) => typeof a === 'string' && a !== '') : tls.alpn
  if (alpn === undefined || alpn === null || alpn === '' || (Array.isArray(alpn) && alpn.length === 0)) delete out.alpn
  else out.alpn = alpn
  return out
}

function vlessOutbound(s: VlessServer): Rec {
  return {
    type: 'vless',
    tag: 'proxy',
    server: s.server,
    server_port: s.server_port,
    uuid: s.uuid,
    flow: s.flow,
    tls: serverTls(s.tls),
    packet_encoding: s.packet_encoding ?? '',
  }
}

class Context {
  private subscriptionServers = new Map<string, Rec[] | undefined>()

  constructor(readonly profile: Profile) {}

  groupTag(id: string): string | undefined {
    const group = this.profile.outbounds.find((g) => g.id === id)
    if (!group) return undefined
    return group.type === 'vless' ? 'proxy' : group.tag
  }

  dnsTag(id: string): string | undefined {
    return this.profile.dns.servers.find((s) => s.id === id)?.tag
  }

  inbound(id: string) {
    return this.profile.inbounds.find((i) => i.id === id)
  }

  ruleSetTag(id: string): string | undefined {
    return this.profile.route.rule_set.find((r) => r.id === id)?.tag
  }

  /** A subscription's servers, read once per generation. */
  async servers(subscriptionId: string): Promise<Rec[] | undefined> {
    if (this.subscriptionServers.has(subscriptionId)) return this.subscriptionServers.get(subscriptionId)
    const sub = profileSources().getSubscription(subscriptionId)
    let servers: Rec[] | undefined
    if (sub) {
      const parsed = JSON.parse(await Readfile(sub.path))
      servers = Array.isArray(parsed) ? parsed.filter(isPlainRecord) : []
    }
    this.subscriptionServers.set(subscriptionId, servers)
    return servers
  }
}

function experimental(ctx: Context): Rec {
  const { clash_api, cache_file } = ctx.profile.experimental
  return {
    clash_api: { ...clash_api, external_ui_download_detour: ctx.groupTag(clash_api.external_ui_download_detour) },
    cache_file,
  }
}

function inbounds(ctx: Context): Rec[] {
  const out: Rec[] = []
  for (const inbound of ctx.profile.inbounds) {
    if (!inbound.enable) continue
    if (inbound.type === 'tun') {
      const t = inbound.tun!
      out.push({
        type: 'tun',
        tag: inbound.tag,
        interface_name: t.interface_name,
        address: t.address,
        mtu: t.mtu,
        auto_route: t.auto_route,
        strict_route: t.strict_route,
        route_address: t.route_address,
        endpoint_independent_nat: t.endpoint_independent_nat,
        stack: t.stack,
      })
    } else {
      const rec = (inbound as Rec)[inbound.type] as { listen: Rec; users: string[] } | undefined
      const l = rec?.listen ?? {}
      out.push({
        type: inbound.type,
        tag: inbound.tag,
        listen: l.listen,
        listen_port: l.listen_port,
        tcp_fast_open: l.tcp_fast_open,
        tcp_multi_path: l.tcp_multi_path,
        udp_fragment: l.udp_fragment,
        users: (rec?.users ?? []).map((user) => {
          const colon = user.indexOf(':')
          return colon < 0
            ? { username: user, password: '' }
            : { username: user.slice(0, colon), password: user.slice(colon + 1) }
        }),
      })
    }
  }
  return out
}

async function outbounds(ctx: Context): Promise<Rec[]> {
  const out: Rec[] = []
  const extra: Rec[] = []
  const addExtra = (server: Rec) => {
    if (!extra.includes(server)) extra.push(server)
  }
  for (const group of ctx.profile.outbounds) {
    if (group.type === 'vless') {
      const first = group.outbounds[0] as VlessServer | undefined
      if (first) out.push(vlessOutbound(first))
      continue
    }
    if (group.type === 'direct') {
      out.push({ type: 'direct', tag: group.tag })
      continue
    }
    const element: Rec = { type: group.type, tag: group.tag }
    if (group.type === 'urltest') {
      element.url = group.url
      element.interval = group.interval
      element.tolerance = group.tolerance
    }
    if (group.type === 'selector' || group.type === 'urltest') {
      element.interrupt_exist_connections = group.interrupt_exist_connections
      element.outbounds = await memberTags(ctx, group, addExtra)
    }
    out.push(element)
  }
  return [...out, ...extra]
}

async function memberTags(ctx: Context, group: OutboundGroup, addExtra: (s: Rec) => void): Promise<string[]> {
  const include = group.include ? new RegExp(group.include) : undefined
  const exclude = group.exclude ? new RegExp(group.exclude) : undefined
  const passes = (tag: string) => (!include || include.test(tag)) && (!exclude || !exclude.test(tag))
  const tags: string[] = []
  for (const member of group.outbounds as GroupMember[]) {
    if (member.type === 'Built-in') {
      tags.push(member.tag)
      continue
    }
    const subscriptionId = member.type === 'Subscription' ? member.id : member.type
    const servers = await ctx.servers(subscriptionId)
    if (!servers) continue
    if (member.type === 'Subscription') {
      for (const server of servers) {
        if (passes(String(server.tag))) tags.push(String(server.tag))
        addExtra(server)
      }
    } else {
      const server = servers.find((s) => s.tag === member.tag)
      if (server && passes(member.tag)) {
        tags.push(member.tag)
        addExtra(server)
      }
    }
  }
  return tags
}

/** The matching fields of a route or DNS rule; a rule without a type (taken back from a written configuration) has none. */
function matching(ctx: Context, type: string, payload: string): Rec {
  switch (type) {
    case '':
      return {}
    case 'inline':
      return JSON.parse(payload)
    case 'rule_set':
      return { rule_set: payload.split(',').map((id) => ctx.ruleSetTag(id)).filter((t) => t !== undefined) }
    case 'inbound':
      return { inbound: ctx.inbound(payload)?.tag }
    case 'ip_is_private':
      return { ip_is_private: payload === 'true' }
    case 'clash_mode':
      return { clash_mode: payload }
    default: {
      const numeric = type === 'port' || type === 'source_port'
      const values = payload.split(',').map((v) => (numeric ? Number(v) : v))
      return { [type]: values.length === 1 ? values[0] : values }
    }
  }
}

function route(ctx: Context): Rec {
  const r = ctx.profile.route
  const rules: Rec[] = []
  for (const rule of r.rules) {
    if (rule.type === 'inbound' && !ctx.inbound(rule.payload)?.enable) continue
    const element: Rec = { action: rule.action, ...matching(ctx, rule.type, rule.payload) }
    if (rule.invert) element.invert = true
    switch (rule.action) {
      case 'route':
        element.outbound = ctx.groupTag(rule.outbound)
        break
      case 'route-options':
        Object.assign(element, JSON.parse(rule.outbound))
        break
      case 'sniff':
        if (rule.sniffer?.length) element.sniffer = rule.sniffer
        break
      case 'resolve':
        if (rule.strategy !== 'default') element.strategy = rule.strategy
        element.server = ctx.dnsTag(rule.server)
        break
    }
    rules.push(element)
  }
  const ruleSets = r.rule_set.map((set) => {
    const element: Rec = { tag: set.tag, type: set.type }
    if (set.type === 'inline') element.rules = JSON.parse(set.rules ?? '')
    else if (set.type === 'local') {
      const stored = profileSources().getRuleset(set.path ?? '')
      element.path = stored?.path.replace('data/', '../')
      element.format = set.format
    } else if (set.type === 'remote') {
      element.url = set.url
      element.format = set.format
      element.download_detour = ctx.groupTag(set.download_detour)
      if (set.update_interval) element.update_interval = set.update_interval
    }
    return element
  })
  const out: Rec = {
    rules,
    rule_set: ruleSets,
    auto_detect_interface: r.auto_detect_interface,
    find_process: r.find_process,
    final: ctx.groupTag(r.final),
  }
  if (!r.auto_detect_interface) out.default_interface = r.default_interface
  return out
}

function dns(ctx: Context): Rec {
  const d = ctx.profile.dns
  const fakeIpOn = d.fakeip?.enabled === true
  const servers = d.servers
    .filter((s) => fakeIpOn || s.address !== 'fakeip')
    .map((s) => {
      const element: Rec = {
        tag: s.tag,
        address: s.address,
        address_resolver: ctx.dnsTag(s.address_resolver),
        detour: ctx.groupTag(s.detour),
      }
      if (s.client_subnet) element.client_subnet = s.client_subnet
      if (s.strategy && s.strategy !== 'default') element.strategy = s.strategy
      return element
    })
  const rules: Rec[] = []
  for (const rule of d.rules) {
    const fakeIpRule = rule.type === 'inline' && rule.payload.includes('__is_fake_ip')
    if (fakeIpRule && !fakeIpOn) continue
    const element: Rec = { action: rule.action, server: ctx.dnsTag(rule.server), ...matching(ctx, rule.type, rule.payload) }
    if (fakeIpRule) delete element.__is_fake_ip
    if (rule.invert) element.invert = true
    // A rule taken back from a written configuration may carry no options or method: the core's defaults apply.
    if (rule.action === 'route-options') Object.assign(element, JSON.parse(rule.server || '{}'))
    else if (rule.action === 'reject' && rule.server) element.method = rule.server
    rules.push(element)
  }
  const out: Rec = {
    servers,
    rules,
    fakeip: d.fakeip,
    disable_cache: d.disable_cache,
    disable_expire: d.disable_expire,
    independent_cache: d.independent_cache,
    final: ctx.dnsTag(d.final),
  }
  if (d.strategy && d.strategy !== 'default') out.strategy = d.strategy
  if (d.client_subnet) out.client_subnet = d.client_subnet
  return out
}

/** The fixed network sections every connection of the program uses. */
export function fixedSections(server: Rec): Pick<Rec, 'inbounds' | 'outbounds' | 'route' | 'dns'> {
  const resolver = dohResolverUrl()
  const multicast = ['224.0.0.0/3', 'ff00::/8']
  return {
    inbounds: [
      {
        type: 'tun',
        tag: 'tun-in',
        mtu: 9000,
        auto_route: true,
        endpoint_independent_nat: true,
        stack: 'mixed',
        sniff: true,
        inet4_address: '172.19.0.1/28',
      },
      {
        type: 'mixed',
        tag: 'mixed-in',
        listen: '127.0.0.1',
        listen_port: 20122,
        tcp_fast_open: false,
        tcp_multi_path: false,
        udp_fragment: false,
        users: [],
      },
    ],
    outbounds: [
      server,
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
        { tag: 'dns-remote', address: resolver, address_resolver: 'dns-direct', strategy: 'ipv4_only' },
        { tag: 'dns-direct', address: 'local', address_resolver: 'dns-local', strategy: 'ipv4_only' },
        { tag: 'dns-local', address: 'local' },
        { tag: 'dns-block', address: 'rcode://success' },
      ],
      rules: [{ server: 'dns-direct', domain: new URL(resolver).hostname }],
      fakeip: { enabled: false, inet4_range: '198.18.0.0/15', inet6_range: 'fc00::/18' },
      disable_cache: false,
      disable_expire: false,
      independent_cache: false,
      final: 'dns-remote',
      strategy: 'ipv4_only',
    },
  }
}

async function runScript(code: string, config: Rec): Promise<Rec> {
  let result: unknown
  try {
    // Built like any function constructor: global scope, where Plugins lives.
    const fn = new AsyncFunction(`${code}\n;return await onGenerate(${JSON.stringify(config)})`)
    result = await (fn() as Promise<unknown>)
  } catch (e) {
    throw failureMessage(e) ?? e
  }
  if (!isPlainRecord(result)) throw 'Wrong result'
  return result
}

/**
 * The configuration for a profile. `applyFixed` undefined means: the fixed
 * network sections on the core branch "main".
 */
export async function generateConfig(original: Profile, applyFixed?: boolean): Promise<Rec> {
  const profile = JSON.parse(JSON.stringify(original)) as Profile
  const ctx = new Context(profile)
  let config: Rec = pruned({
    log: profile.log,
    experimental: experimental(ctx),
    inbounds: inbounds(ctx),
    outbounds: await outbounds(ctx),
    route: route(ctx),
    dns: dns(ctx),
  })

  const mixin = JSON.parse(profile.mixin?.config || '{}')
  if (isPlainRecord(mixin)) {
    if (profile.mixin.priority === 'gui') mergeUnder(config, mixin)
    else config = deepAssign(config, mixin)
  }

  config = await runScript(profile.script?.code ?? '', config)
  config = await generateHook(config, original)

  const fixed = applyFixed ?? useAppSettingsStore().app.kernel?.branch === 'main'
  if (fixed) {
    const server = Array.isArray(config.outbounds) ? config.outbounds.find((o) => o?.type === 'vless') : undefined
    if (!server) throw 'The profile has no VLESS server'
    Object.assign(config, fixedSections(server))
  }
  return config
}

/** Generates with the log forced to debug on the console and writes config.json. */
export async function generateConfigFile(profile: Profile): Promise<void> {
  const config = await generateConfig(profile)
  config.log = { ...(isPlainRecord(config.log) ? config.log : {}), disabled: false, level: 'debug', output: '' }
  const dir = await GetSingBoxConfigDir()
  await Writefile(`${dir}/config.json`, JSON.stringify(config, null, 2))
}
