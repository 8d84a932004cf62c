import { afterEach, describe, expect, it } from 'vitest'
import { setProfileSources } from '../kernel/sources'
import { restoreProfile, transformProfileV189To190 } from './profileConversions'

// A profile of the older layout, as a user of an earlier release has it on disk.
function oldProfile(over: Record<string, any> = {}) {
  return {
    id: 'ID_old',
    name: 'Old',
    generalConfig: { mode: 'rule', 'mixed-port': 20112, 'allow-lan': false, 'log-level': 'warn', 'interface-name': '' },
    advancedConfig: {
      port: 0,
      'socks-port': 0,
      secret: 'old-secret',
      'external-controller': '127.0.0.1:20113',
      'external-ui': '',
      'external-ui-url': '',
      profile: { 'store-cache': true, 'store-fake-ip': false, 'store-rdrc': true },
      'tcp-fast-open': true,
      'tcp-multi-path': false,
      'udp-fragment': false,
    },
    tunConfig: {
      enable: false,
      stack: 'mixed',
      'interface-name': 'tun9',
      'inet4-address': '172.19.0.1/30',
      'inet6-address': 'fdfe:dcba:9876::1/126',
      mtu: 1500,
      'auto-route': true,
      'strict-route': false,
      'endpoint-independent-nat': true,
    },
    dnsConfig: {
      'remote-dns': 'tls://8.8.8.8',
      'local-dns': 'https://223.5.5.5/dns-query',
      'resolver-dns': '223.5.5.5',
      'remote-resolver-dns': '8.8.8.8',
      'remote-dns-detour': 'ID_select',
      'local-dns-detour': 'ID_direct',
      'fake-ip-filter': ['*.lan', '+.stun.*.*'],
      fakeip: true,
      'fake-ip-range-v4': '198.18.0.1/16',
      'fake-ip-range-v6': 'fc00::/18',
      'final-dns': 'remote-dns',
      strategy: 'prefer_ipv4',
      'independent-cache': true,
      'disable-cache': false,
      'disable-expire': false,
      'client-subnet': '',
    },
    rulesConfig: [
      { id: 'r1', type: 'rule_set_url', payload: 'https://rules.example/ads.srs', proxy: 'ID_block',
        'ruleset-name': 'ads', 'ruleset-format': 'binary', 'download-detour': 'ID_direct' },
      { id: 'r2', type: 'rule_set_url', payload: 'https://mirror.example/ads.srs', proxy: 'ID_select',
        'ruleset-name': 'ads', 'ruleset-format': 'binary', 'download-detour': 'ID_direct' },
      { id: 'r3', type: 'rule_set', payload: 'ID_stored', proxy: 'direct' },
      { id: 'r4', type: 'protocol', payload: 'dns', proxy: 'dns-out' },
      { id: 'r5', type: 'domain_suffix', payload: 'ads.example', proxy: 'block', invert: true },
      { id: 'r6', type: 'final', payload: '', proxy: 'ID_select' },
    ],
    dnsRulesConfig: [
      { id: 'd1', type: 'fakeip', payload: '', server: 'fakeip' },
      { id: 'd2', type: 'domain', payload: 'ads.example', server: 'block' },
      { id: 'd3', type: 'rule_set_url', payload: 'https://rules.example/cn.srs', server: 'local-dns',
        'ruleset-name': 'cn', 'ruleset-format': 'binary', 'download-detour': 'ID_direct' },
    ],
    proxyGroupsConfig: [
      { id: 'ID_select', tag: '🚀 Select', type: 'selector', url: 'https://check.example/204', tolerance: 150,
        filter: 'HK|JP', use: ['ID_sub', 'ID_gone'],
        proxies: [
          { id: 'ID_auto', tag: '🎈 Auto', type: 'built-in' },
          { id: 'ID_direct', tag: '🎯 Direct', type: 'built-in' },
          { id: 'ID_block', tag: '🛑 Block', type: 'built-in' },
          { id: 'n1', tag: 'HK-1', type: 'ID_sub' },
          { id: 'x', tag: 'direct', type: 'built-in' },
        ] },
      { id: 'ID_auto', tag: '🎈 Auto', type: 'urltest', url: 'https://check.example/204', tolerance: 100, filter: '',
        proxies: [{ id: 'n1', tag: 'HK-1', type: 'ID_sub' }] },
      { id: 'ID_direct', tag: '🎯 Direct', type: 'selector', proxies: [{ id: 'd', tag: 'direct', type: 'built-in' }] },
      { id: 'ID_block', tag: '🛑 Block', type: 'selector', proxies: [{ id: 'b', tag: 'block', type: 'built-in' }] },
    ],
    mixinConfig: { priority: 'gui', config: '{"log":{}}' },
    scriptConfig: { code: 'const onGenerate = async (c) => c' },
    ...over,
  }
}

afterEach(() => setProfileSources(undefined))

describe('transformProfileV189To190', () => {
  it('drops the block group, turns its rules into rejections and the direct group into a direct outbound', () => {
    const p = transformProfileV189To190(oldProfile())
    expect(p.outbounds.map((g) => [g.id, g.tag, g.type])).toEqual([
      ['ID_select', '🚀 Select', 'selector'],
      ['ID_auto', '🎈 Auto', 'urltest'],
      ['ID_direct', '🎯 Direct', 'direct'],
    ])
    const direct = p.outbounds[2]
    expect(direct.outbounds).toEqual([])
    expect(p.outbounds[0].outbounds).toEqual([
      { id: 'ID_auto', tag: '🎈 Auto', type: 'Built-in' },
      { id: 'ID_sub', tag: 'HK-1', type: 'Subscription' },
    ])
    expect(p.outbounds[0]).toMatchObject({ include: 'HK|JP', exclude: '', interval: '3m', interrupt_exist_connections: true })

    const byId = Object.fromEntries(p.route.rules.map((r) => [r.id, r]))
    expect(Object.keys(byId)).toEqual(['r1', 'r2', 'r3', 'r4', 'r5'])
    expect(byId.r1).toMatchObject({ action: 'reject', outbound: '', type: 'rule_set' })
    expect(byId.r3).toMatchObject({ action: 'route', outbound: 'ID_direct' })
    expect(byId.r4).toMatchObject({ action: 'hijack-dns', outbound: '' })
    expect(byId.r5).toMatchObject({ action: 'reject', invert: true, payload: 'ads.example' })
    expect(p.route.final).toBe('ID_select')
  })

  it('keeps the direct group a selector when there is no block group', () => {
    const old = oldProfile()
    old.proxyGroupsConfig = old.proxyGroupsConfig.filter((g) => g.id !== 'ID_block')
    old.proxyGroupsConfig[2].proxies.push({ id: 'ID_auto', tag: '🎈 Auto', type: 'built-in' })
    const p = transformProfileV189To190(old)
    expect(p.outbounds.find((g) => g.id === 'ID_direct')).toMatchObject({
      type: 'selector',
      outbounds: [{ id: 'ID_auto', tag: '🎈 Auto', type: 'Built-in' }],
    })
    expect(p.outbounds[0].outbounds.map((m) => m.tag)).toContain('🎯 Direct')
    expect(p.route.rules.find((r) => r.id === 'r3')?.outbound).toBe('direct')
  })

  it.each([
    [false, 0, 0, '127.0.0.1', [true, false, false, false], [20112, 20121, 20120]],
    [true, 8080, 1080, '0.0.0.0', [true, false, true, true], [20112, 8080, 1080]],
  ])('allow-lan %s, http port %s, socks port %s', (allowLan, http, socks, listen, enabled, ports) => {
    const old = oldProfile()
    old.generalConfig['allow-lan'] = allowLan
    old.advancedConfig.port = http
    old.advancedConfig['socks-port'] = socks
    const p = transformProfileV189To190(old)
    expect(p.inbounds.map((i) => i.id)).toEqual(['mixed-in', 'tun-in', 'http-in', 'socks-in'])
    expect(p.inbounds.map((i) => i.enable)).toEqual(enabled)
    const listening = [p.inbounds[0].mixed!, p.inbounds[2].http!, p.inbounds[3].socks!]
    expect(listening.map((l) => l.listen.listen)).toEqual([listen, listen, listen])
    expect(listening.map((l) => l.listen.listen_port)).toEqual(ports)
    expect(listening[0].listen.tcp_fast_open).toBe(true)
    expect(p.inbounds[1].tun).toMatchObject({
      interface_name: 'tun9',
      address: ['172.19.0.1/30', 'fdfe:dcba:9876::1/126'],
      mtu: 1500,
      strict_route: false,
      stack: 'mixed',
    })
  })

  it('gives one rule set per tag, remote ones first, and points every rule at the kept one', () => {
    setProfileSources({
      getSubscription: (id) => (id === 'ID_sub' ? { id, name: 'My sub', path: 'data/subscribes/sub.json' } : undefined),
      getRuleset: (id) =>
        id === 'ID_stored' ? { id, tag: 'private', format: 'source', url: '', path: 'data/rulesets/p.json' } : undefined,
    })
    const p = transformProfileV189To190(oldProfile())
    expect(p.route.rule_set.map((r) => [r.type, r.tag, r.url, r.format])).toEqual([
      ['remote', 'ads', 'https://rules.example/ads.srs', 'binary'],
      ['remote', 'cn', 'https://rules.example/cn.srs', 'binary'],
      ['local', 'private', '', 'source'],
    ])
    const [ads, cn, local] = p.route.rule_set
    const rules = Object.fromEntries(p.route.rules.map((r) => [r.id, r]))
    expect([rules.r1.payload, rules.r2.payload, rules.r3.payload]).toEqual([ads.id, ads.id, local.id])
    expect(local.path).toBe('ID_stored')
    expect(p.dns.rules[2]).toMatchObject({ type: 'rule_set', payload: cn.id, action: 'route', server: 'local-dns' })
    // A subscription in the group's use list becomes a member when it exists.
    expect(p.outbounds[0].outbounds).toContainEqual({ id: 'ID_sub', tag: 'My sub', type: 'Subscription' })
    expect(p.outbounds[0].outbounds.some((m) => m.id === 'ID_gone')).toBe(false)
  })

  it('maps the DNS settings, the fake-IP rule and blocking DNS rules', () => {
    const p = transformProfileV189To190(oldProfile())
    expect(p.dns.servers.map((s) => [s.id, s.tag, s.address, s.address_resolver, s.detour])).toEqual([
      ['remote-dns', 'remote-dns', 'tls://8.8.8.8', 'resolver-dns', 'ID_select'],
      ['local-dns', 'local-dns', 'https://223.5.5.5/dns-query', 'resolver-dns', 'ID_direct'],
      ['resolver-dns', 'resolver-dns', '223.5.5.5', '', 'ID_select'],
      ['remote-resolver-dns', 'remote-resolver-dns', '8.8.8.8', '', ''],
      ['fakeip', 'fakeip-dns', 'fakeip', '', ''],
    ])
    const [fake, blocked] = p.dns.rules
    expect(fake).toMatchObject({ id: '0', type: 'inline', action: 'route', server: 'fakeip', invert: false })
    const payload = JSON.parse(fake.payload)
    expect(payload.__is_fake_ip).toBe(true)
    expect(payload.rules[0].domain_suffix).toEqual(['*.lan', '+.stun.*.*'])
    expect(fake.payload).toContain('\n  "__is_fake_ip"')
    expect(blocked).toMatchObject({ id: '1', action: 'reject', server: '' })
    expect(p.dns).toMatchObject({
      fakeip: { enabled: true, inet4_range: '198.18.0.1/16', inet6_range: 'fc00::/18' },
      final: 'remote-dns',
      strategy: 'prefer_ipv4',
      independent_cache: true,
    })
    expect(p.experimental.clash_api).toMatchObject({
      external_controller: '127.0.0.1:20113',
      secret: 'old-secret',
      default_mode: 'rule',
      external_ui_download_detour: '',
    })
    expect(p.experimental.cache_file).toMatchObject({ enabled: true, store_fakeip: false, store_rdrc: true })
    expect(p.log).toEqual({ disabled: false, level: 'warn', output: '', timestamp: false })
    expect(p.mixin).toEqual({ priority: 'gui', config: '{"log":{}}' })
  })
})

describe('restoreProfile', () => {
  const config = {
    log: { level: 'warn' },
    experimental: { clash_api: { external_controller: '127.0.0.1:9090', secret: 's' } },
    inbounds: [
      { type: 'tun', tag: 'tun-in', address: '172.19.0.1/30', auto_route: true },
      { type: 'mixed', tag: 'mixed-in', listen: '0.0.0.0', listen_port: 2080,
        users: [{ username: 'me', password: 'pa:ss' }] },
      { type: 'redirect', tag: 'redir-in' },
    ],
    outbounds: [
      { type: 'selector', tag: 'select', outbounds: ['node-1', 'auto', 'missing'] },
      { type: 'urltest', tag: 'auto', outbounds: ['node-1'] },
      { type: 'vless', tag: 'node-1', server: 'h.example', server_port: 443 },
      { type: 'direct', tag: 'direct' },
    ],
    dns: {
      servers: [
        { tag: 'remote', address: 'https://1.1.1.1/dns-query', detour: 'select' },
        { tag: 'local', address: 'local', address_resolver: 'remote' },
      ],
      rules: [{ domain: ['a.example'], server: 'local', action: 'route' }],
      final: 'remote',
    },
    route: { final: 'select' },
  }

  it('keeps the groups with members that are outbounds of the configuration', () => {
    const p = restoreProfile(config)
    expect(p.outbounds.map((g) => [g.tag, g.type])).toEqual([
      ['select', 'selector'],
      ['auto', 'selector'],
      ['direct', 'selector'],
    ])
    const ids = Object.fromEntries(p.outbounds.map((g) => [g.tag, g.id]))
    expect(p.outbounds[0].outbounds.map((m) => [m.tag, m.type])).toEqual([
      ['node-1', 'Built-in'],
      ['auto', 'Built-in'],
    ])
    expect(p.outbounds[0].outbounds[1].id).toBe(ids.auto)
  })

  it('rebuilds inbounds, log, controller and DNS with references turned into the new ids', () => {
    const p = restoreProfile(config)
    expect(p.inbounds.map((i) => i.type)).toEqual(['tun', 'mixed'])
    expect(p.inbounds[0].tun).toMatchObject({
      address: ['172.19.0.1/30'],
      auto_route: true,
      strict_route: false,
      endpoint_independent_nat: false,
      mtu: 9000,
      stack: 'mixed',
    })
    expect(p.inbounds[1].mixed).toEqual({
      listen: { listen: '0.0.0.0', listen_port: 2080, tcp_fast_open: false, tcp_multi_path: false, udp_fragment: false },
      users: ['me:pa:ss'],
    })
    expect(p.log).toEqual({ disabled: false, level: 'warn', output: '', timestamp: false })
    expect(p.experimental.clash_api).toMatchObject({ external_controller: '127.0.0.1:9090', secret: 's', default_mode: 'rule' })
    const [remote, local] = p.dns.servers
    expect(remote.detour).toBe(p.outbounds[0].id)
    expect(local.address_resolver).toBe(remote.id)
    expect(p.dns.final).toBe(remote.id)
    expect(p.dns.rules).toEqual([{ id: '', type: '', payload: '', action: 'route', server: local.id, invert: false }])
    expect(p.dns.fakeip.enabled).toBe(false)
    expect(p.route).toEqual({ rules: [], rule_set: [], auto_detect_interface: true, default_interface: '', final: '', find_process: false })
  })

  it('never gives two rebuilds of one configuration the same ids', () => {
    const a = restoreProfile(config)
    const b = restoreProfile(config)
    const ids = (p: typeof a) => [p.id, ...p.inbounds.map((i) => i.id), ...p.outbounds.map((g) => g.id), ...p.dns.servers.map((s) => s.id)]
    const all = [...ids(a), ...ids(b)]
    expect(new Set(all).size).toBe(all.length)
  })
})
