import { describe, expect, it } from 'vitest'
import type { RouteRecordRaw } from 'vue-router'
import { buildRoutes, navigationEntries } from './index'

describe('routes and side menu entries', () => {
  it('the table in its order, with the link routes pointing at the build settings', () => {
    const routes = buildRoutes()
    expect(routes.map((r) => [r.path, r.name])).toEqual([
      ['/', 'Overview'],
      ['/updatekey', 'UpdateKey'],
      ['/vpnnotwork', 'VPNnotWork'],
      ['/support', 'Support'],
      ['/language', 'Language'],
      ['/policy', 'Policy'],
      ['/rules', 'Rules'],
    ])
    expect(routes.find((r) => r.name === 'Policy')!.meta!.url).toMatch(/^https?:\/\/[^/]+\/policy\/$/)
    expect(routes.find((r) => r.name === 'Rules')!.meta!.url).toMatch(/\/rules\/$/)
  })

  it('the six routes after "/" with the default pages', () => {
    const entries = navigationEntries(buildRoutes(), ['Overview', 'UpdateKey'])
    expect(entries.map((r) => r.path)).toEqual(['/updatekey', '/vpnnotwork', '/support', '/language', '/policy', '/rules'])
  })

  it.each([
    ['hidden false: always', { hidden: false }, [], true],
    ['hidden true: never, even when listed', { hidden: true }, ['X'], false],
    ['hidden unset and listed in pages', {}, ['X'], true],
    ['hidden unset and not listed', {}, ['Y'], false],
  ])('%s', (_w, meta, pages, shown) => {
    const route = { path: '/x', name: 'X', component: {}, meta } as RouteRecordRaw
    expect(navigationEntries([route], pages as string[]).length).toBe(shown ? 1 : 0)
  })
})
