// Profiles from other layouts: the older grouped, hyphen-keyed layout, and a
// written sing-box configuration.
import {
  defaultCacheFile,
  defaultClashApi,
  defaultDns,
  defaultExperimental,
  defaultFakeIp,
  defaultGroup,
  defaultListen,
  defaultLog,
  defaultMixin,
  defaultRoute,
  defaultScript,
  defaultTun,
  fakeIpRulePayload,
  type DnsRule,
  type DnsServer,
  type GroupMember,
  type Inbound,
  type OutboundGroup,
  type Profile,
  type RouteRule,
  type RuleSet,
} from '../kernel/profile'
import { profileSources } from '../kernel/sources'
import { deepAssign, isPlainRecord, sampleID } from '.'

type Rec = Record<string, any>

const BLOCK_TAGS = ['🛑 全球拦截', '🛑 Block']
const DIRECT_TAGS = ['🎯 全球直连', '🎯 Direct']

function rec(v: unknown): Rec {
  return isPlainRecord(v) ? v : {}
}

function list(v: unknown): any[] {
  return Array.isArray(v) ? v : []
}

function text(v: unknown, fallback = ''): string {
  return typeof v === 'string' ? v : v === undefined || v === null ? fallback : String(v)
}

function bool(v: unknown): boolean {
  return v === true
}

/** Converts a profile of the older layout into the current record. */
export function transformProfileV189To190(old: Rec): Profile {
  const general = rec(old.generalConfig)
  const advanced = rec(old.advancedConfig)
  const tunConfig = rec(old.tunConfig)
  const dnsConfig = rec(old.dnsConfig)
  const rules = list(old.rulesConfig).map(rec)
  const dnsRules = list(old.dnsRulesConfig).map(rec)
  const groups: Rec[] = list(old.proxyGroupsConfig).map((g) => ({ ...rec(g), proxies: list(rec(g).proxies).map(rec) }))

  const listenAddress = general['allow-lan'] === true ? '0.0.0.0' : '127.0.0.1'
  const listening = (id: 'mixed' | 'http' | 'socks', enable: boolean, port: number): Inbound => ({
    id: `${id}-in`,
    type: id,
    tag: `${id}-in`,
    enable,
    [id]: {
      listen: {
        listen: listenAddress,
        listen_port: port,
        tcp_fast_open: bool(advanced['tcp-fast-open']),
        tcp_multi_path: bool(advanced['tcp-multi-path']),
        udp_fragment: bool(advanced['udp-fragment']),
      },
      users: [],
    },
  })
  const httpPort = Number(advanced.port ?? 0)
  const socksPort = Number(advanced['socks-port'] ?? 0)
  const tunAddress = Array.isArray(tunConfig.address)
    ? tunConfig.address.map((a: unknown) => text(a))
    : [text(tunConfig['inet4-address']), text(tunConfig['inet6-address'])].filter((a) => a !== '')
  const inbounds: Inbound[] = [
    listening('mixed', true, Number(general['mixed-port']) || 20122),
    {
      id: 'tun-in',
      type: 'tun',
      tag: 'tun-in',
      enable: bool(tunConfig.enable),
      tun: {
        interface_name: text(tunConfig['interface-name']),
        address: tunAddress,
        mtu: Number(tunConfig.mtu ?? defaultTun().mtu),
        auto_route: bool(tunConfig['auto-route']),
        strict_route: bool(tunConfig['strict-route']),
        route_address: defaultTun().route_address,
        endpoint_independent_nat: bool(tunConfig['endpoint-independent-nat']),
        stack: 'mixed',
      },
    },
    listening('http', httpPort !== 0, httpPort || 20121),
    listening('socks', socksPort !== 0, socksPort || 20120),
  ]

  // The block group goes away; the direct group becomes a plain direct outbound.
  // Without a block group the direct group is an ordinary group.
  const blockGroup = groups.find((g) => BLOCK_TAGS.includes(g.tag))
  const directGroup = blockGroup && groups.find((g) => DIRECT_TAGS.includes(g.tag))
  const isBlockGroup = (ref: unknown) => blockGroup !== undefined && (ref === blockGroup.id || ref === blockGroup.tag)
  if (blockGroup) {
    const removed = [blockGroup, ...(directGroup ? [directGroup] : [])]
    for (const r of removed) r.proxies = []
    for (const g of groups) {
      g.proxies = g.proxies.filter((p: Rec) => !removed.some((r) => p.id === r.id || p.tag === r.tag))
    }
  }

  const outbounds: OutboundGroup[] = []
  for (const g of groups) {
    if (g === blockGroup || (g.type !== 'selector' && g.type !== 'urltest' && g !== directGroup)) continue
    const members: GroupMember[] = []
    for (const p of g.proxies) {
      if (p.tag === 'block' || p.tag === 'direct') continue
      if (text(p.type).toLowerCase() === 'built-in') members.push({ id: text(p.id), tag: text(p.tag), type: 'Built-in' })
      else members.push({ id: text(p.type), tag: text(p.tag), type: 'Subscription' })
    }
    for (const subId of list(g.use)) {
      const sub = profileSources().getSubscription(text(subId))
      if (sub) members.push({ id: sub.id, tag: sub.name, type: 'Subscription' })
    }
    outbounds.push({
      id: text(g.id),
      tag: text(g.tag),
      type: g === directGroup ? 'direct' : g.type,
      outbounds: members,
      interrupt_exist_connections: true,
      url: text(g.url),
      interval: '3m',
      tolerance: Number(g.tolerance ?? 150),
      include: text(g.filter),
      exclude: '',
    })
  }

  // Rule sets named by the rules of both lists: remote ones first, one per tag.
  const ruleSets: RuleSet[] = []
  const ruleSetIdOf = new Map<Rec, string>()
  const addRuleSet = (rule: Rec, candidate: RuleSet) => {
    const kept = ruleSets.find((r) => r.tag === candidate.tag)
    if (kept) ruleSetIdOf.set(rule, kept.id)
    else {
      ruleSets.push(candidate)
      ruleSetIdOf.set(rule, candidate.id)
    }
  }
  for (const rule of [...rules, ...dnsRules]) {
    if (rule.type !== 'rule_set_url') continue
    addRuleSet(rule, {
      id: sampleID(),
      type: 'remote',
      tag: text(rule['ruleset-name']),
      format: text(rule['ruleset-format']),
      url: text(rule.payload),
      download_detour: text(rule['download-detour']),
    })
  }
  for (const rule of [...rules, ...dnsRules]) {
    if (rule.type !== 'rule_set') continue
    const stored = profileSources().getRuleset(text(rule.payload))
    addRuleSet(rule, {
      id: sampleID(),
      type: 'local',
      tag: stored ? stored.tag : text(rule.id),
      format: stored ? stored.format : 'binary',
      url: stored ? stored.url : '',
      download_detour: '',
      path: text(rule.payload),
    })
  }
  const isRuleSetRule = (rule: Rec) => rule.type === 'rule_set_url' || rule.type === 'rule_set'

  const routeRules: RouteRule[] = []
  let final = ''
  for (const rule of rules) {
    const proxy = text(rule.proxy)
    if (rule.type === 'final') {
      final = proxy
      continue
    }
    const rejecting = proxy === 'block' || isBlockGroup(proxy)
    let outbound = proxy
    if (proxy === 'dns-out' || isBlockGroup(proxy)) outbound = ''
    else if (proxy === 'direct') outbound = directGroup ? text(directGroup.id) : proxy
    routeRules.push({
      id: text(rule.id),
      type: isRuleSetRule(rule) ? 'rule_set' : text(rule.type),
      payload: isRuleSetRule(rule) ? (ruleSetIdOf.get(rule) ?? '') : text(rule.payload),
      invert: bool(rule.invert),
      action: rejecting ? 'reject' : proxy === 'dns-out' ? 'hijack-dns' : 'route',
      outbound,
      sniffer: [],
      strategy: 'default',
      server: '',
    })
  }

  const server = (id: string, address: unknown, resolver: string, detour: unknown): DnsServer => ({
    id,
    tag: id,
    address: text(address),
    address_resolver: resolver,
    detour: text(detour),
    strategy: 'default',
    client_subnet: '',
  })
  const dnsServers: DnsServer[] = [
    server('remote-dns', dnsConfig['remote-dns'], 'resolver-dns', dnsConfig['remote-dns-detour']),
    server('local-dns', dnsConfig['local-dns'], 'resolver-dns', dnsConfig['local-dns-detour']),
    server('resolver-dns', dnsConfig['resolver-dns'], '', dnsConfig['remote-dns-detour']),
    server('remote-resolver-dns', dnsConfig['remote-resolver-dns'], '', ''),
    { ...server('fakeip', 'fakeip', '', ''), tag: 'fakeip-dns' },
  ]
  const dnsRuleList: DnsRule[] = dnsRules.map((rule, index) => {
    const srv = text(rule.server)
    const base = { id: String(index), invert: bool(rule.invert) }
    if (rule.type === 'fakeip') {
      const filter = list(dnsConfig['fake-ip-filter']).map((s) => text(s))
      return { ...base, type: 'inline', payload: fakeIpRulePayload(filter), action: 'route', server: 'fakeip' }
    }
    return {
      ...base,
      type: isRuleSetRule(rule) ? 'rule_set' : text(rule.type),
      payload: isRuleSetRule(rule) ? (ruleSetIdOf.get(rule) ?? '') : text(rule.payload),
      action: srv === 'block' ? 'reject' : 'route',
      server: srv === 'block' ? '' : srv,
    }
  })
  const dnsDefaults = defaultDns()

  return {
    id: text(old.id),
    name: text(old.name),
    log: { disabled: false, level: text(general['log-level'], 'info'), output: '', timestamp: false },
    experimental: {
      clash_api: {
        external_controller: text(advanced['external-controller']) || '127.0.0.1:20123',
        external_ui: text(advanced['external-ui']),
        external_ui_download_url: text(advanced['external-ui-url']),
        external_ui_download_detour: '',
        secret: text(advanced.secret),
        default_mode: text(general.mode, 'rule'),
        access_control_allow_origin: ['*'],
        access_control_allow_private_network: false,
      },
      cache_file: {
        ...defaultCacheFile(),
        enabled: bool(rec(advanced.profile)['store-cache']),
        store_fakeip: bool(rec(advanced.profile)['store-fake-ip']),
        store_rdrc: bool(rec(advanced.profile)['store-rdrc']),
      },
    },
    inbounds,
    outbounds,
    route: {
      rules: routeRules,
      rule_set: ruleSets,
      auto_detect_interface: true,
      default_interface: text(general['interface-name']),
      final,
      find_process: false,
    },
    dns: {
      servers: dnsServers,
      rules: dnsRuleList,
      fakeip: {
        enabled: bool(dnsConfig.fakeip),
        inet4_range: text(dnsConfig['fake-ip-range-v4'], dnsDefaults.fakeip.inet4_range),
        inet6_range: text(dnsConfig['fake-ip-range-v6'], dnsDefaults.fakeip.inet6_range),
      },
      disable_cache: bool(dnsConfig['disable-cache']),
      disable_expire: bool(dnsConfig['disable-expire']),
      independent_cache: bool(dnsConfig['independent-cache']),
      client_subnet: text(dnsConfig['client-subnet']),
      final: text(dnsConfig['final-dns']),
      strategy: text(dnsConfig.strategy, 'default'),
    },
    mixin: old.mixinConfig ? (rec(old.mixinConfig) as Profile['mixin']) : defaultMixin(),
    script: old.scriptConfig ? (rec(old.scriptConfig) as Profile['script']) : defaultScript(),
  }
}

/** Rebuilds a profile from a written sing-box configuration; every element gets a fresh id. */
export function restoreProfile(config: Rec): Profile {
  const profile: Profile = {
    id: sampleID(),
    name: sampleID(),
    log: defaultLog(),
    experimental: defaultExperimental(),
    inbounds: [],
    outbounds: [],
    route: defaultRoute(),
    dns: defaultDns(),
    mixin: defaultMixin(),
    script: defaultScript(),
  }
  const freshIds = (items: unknown) => {
    const ids = new Map<string, string>()
    for (const item of list(items)) {
      const tag = rec(item).tag
      if (typeof tag === 'string' && !ids.has(tag)) ids.set(tag, sampleID())
    }
    return ids
  }
  const inboundIds = freshIds(config.inbounds)
  const outboundIds = freshIds(config.outbounds)
  const dnsIds = freshIds(rec(config.dns).servers)

  for (const key of Object.keys(config)) {
    const value = config[key]
    if (key === 'log') profile.log = deepAssign(defaultLog(), value) as Profile['log']
    else if (key === 'experimental') {
      profile.experimental = deepAssign(
        { clash_api: defaultClashApi(), cache_file: defaultCacheFile() },
        value,
      ) as Profile['experimental']
    } else if (key === 'inbounds') {
      for (const raw of list(value).map(rec)) {
        const inbound = restoreInbound(raw, inboundIds)
        if (inbound) profile.inbounds.push(inbound)
      }
    } else if (key === 'outbounds') {
      for (const raw of list(value).map(rec)) {
        if (!['selector', 'urltest', 'direct'].includes(raw.type)) continue
        const group = defaultGroup()
        group.id = outboundIds.get(text(raw.tag)) ?? sampleID()
        group.tag = text(raw.tag)
        group.outbounds = list(raw.outbounds)
          .map((t) => text(t))
          .filter((t) => outboundIds.has(t))
          .map((t) => ({ id: outboundIds.get(t)!, tag: t, type: 'Built-in' }))
        profile.outbounds.push(group)
      }
    } else if (key === 'dns') {
      const dns = rec(value)
      const defaults = defaultDns()
      profile.dns = {
        ...defaults,
        fakeip: deepAssign(defaultFakeIp(), dns.fakeip) as Profile['dns']['fakeip'],
        disable_cache: bool(dns.disable_cache),
        disable_expire: bool(dns.disable_expire),
        independent_cache: bool(dns.independent_cache),
        strategy: text(dns.strategy, defaults.strategy),
        client_subnet: text(dns.client_subnet, defaults.client_subnet),
        servers: list(dns.servers)
          .map(rec)
          .map((s) => ({
            id: dnsIds.get(text(s.tag)) ?? sampleID(),
            tag: text(s.tag),
            address: text(s.address),
            address_resolver: dnsIds.get(text(s.address_resolver)) ?? '',
            detour: outboundIds.get(text(s.detour)) ?? '',
            strategy: text(s.strategy, 'default'),
            client_subnet: text(s.client_subnet),
          })),
        final: dnsIds.get(text(dns.final)) ?? '',
        rules: list(dns.rules)
          .map(rec)
          .map((r) => ({
            id: '',
            type: '',
            payload: '',
            action: text(r.action, 'route'),
            server: dnsIds.get(text(r.server)) ?? '',
            invert: false,
          })),
      }
    }
  }
  return profile
}

function restoreInbound(raw: Rec, ids: Map<string, string>): Inbound | undefined {
  const type = text(raw.type)
  const base = { id: ids.get(text(raw.tag)) ?? sampleID(), type, tag: text(raw.tag), enable: true }
  if (type === 'tun') {
    const d = defaultTun()
    const cidrs = (v: unknown, fallback: string[]) =>
      v === undefined ? fallback : Array.isArray(v) ? v.map((x) => text(x)) : [text(v)]
    return {
      ...base,
      tun: {
        interface_name: text(raw.interface_name, d.interface_name),
        address: cidrs(raw.address, d.address),
        mtu: typeof raw.mtu === 'number' ? raw.mtu : d.mtu,
        auto_route: bool(raw.auto_route),
        strict_route: bool(raw.strict_route),
        route_address: cidrs(raw.route_address, d.route_address),
        endpoint_independent_nat: bool(raw.endpoint_independent_nat),
        stack: text(raw.stack, d.stack),
      },
    }
  }
  if (type === 'mixed' || type === 'http' || type === 'socks') {
    const d = defaultListen()
    return {
      ...base,
      [type]: {
        listen: {
          listen: text(raw.listen, d.listen),
          listen_port: typeof raw.listen_port === 'number' ? raw.listen_port : d.listen_port,
          tcp_fast_open: bool(raw.tcp_fast_open),
          tcp_multi_path: bool(raw.tcp_multi_path),
          udp_fragment: bool(raw.udp_fragment),
        },
        users: list(raw.users)
          .map(rec)
          .map((u) => `${text(u.username)}:${text(u.password)}`),
      },
    }
  }
  return undefined
}
