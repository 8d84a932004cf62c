// The route table: hash history with base "/", the interface opens on "/".
import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'
import { buildSettings } from '../settings'
import HomeView from '../views/HomeView.vue'

// The views besides the main screen are fetched when first visited.
const UpdateKeyView = () => import('../views/UpdateKeyView.vue')
const ExternalLinkView = () => import('../views/ExternalLinkView.vue')

export interface RouteMeta {
  name: string
  icon: string
  hidden?: boolean
  url?: string
}

function siteLink(path: string): string {
  return buildSettings().siteLink.replace(/\/+$/, '') + path
}

/** A link read when it is followed, so the host's build settings (and their dev-mode overlay) apply. */
function link(meta: Omit<RouteMeta, 'url'>, url: () => string): Record<string, unknown> {
  return Object.defineProperty({ ...meta }, 'url', { get: url, enumerable: true })
}

export function buildRoutes(): RouteRecordRaw[] {
  const meta = (m: RouteMeta) => m as unknown as Record<string, unknown>
  return [
    { path: '/', name: 'Overview', component: HomeView, meta: meta({ name: 'router.overview', icon: 'overview', hidden: true }) },
    { path: '/updatekey', name: 'UpdateKey', component: UpdateKeyView, meta: meta({ name: 'router.updatekey', icon: 'updatekey', hidden: false }) },
    { path: '/vpnnotwork', name: 'VPNnotWork', component: ExternalLinkView, meta: link({ name: 'router.vpnnotwork', icon: 'notworking', hidden: false }, () => buildSettings().botLink) },
    { path: '/support', name: 'Support', component: ExternalLinkView, meta: link({ name: 'router.support', icon: 'support', hidden: false }, () => buildSettings().supportLink) },
    { path: '/language', name: 'Language', component: ExternalLinkView, meta: meta({ name: 'router.language', icon: 'language', hidden: false }) },
    { path: '/policy', name: 'Policy', component: ExternalLinkView, meta: link({ name: 'router.policy', icon: 'policy', hidden: false }, () => siteLink('/policy/')) },
    { path: '/rules', name: 'Rules', component: ExternalLinkView, meta: link({ name: 'router.rules', icon: 'policy', hidden: false }, () => siteLink('/rules/')) },
  ]
}

export function createAppRouter() {
  return createRouter({ history: createWebHashHistory('/'), routes: buildRoutes() })
}

/** The side menu's entries: routes not hidden, and routes with no hidden flag that the setting `pages` lists. */
export function navigationEntries(routes: readonly RouteRecordRaw[], pages: readonly string[]): RouteRecordRaw[] {
  return routes.filter((r) => {
    const hidden = (r.meta as Partial<RouteMeta> | undefined)?.hidden
    if (hidden === false) return true
    return hidden === undefined && pages.includes(String(r.name))
  })
}
