// The reporting user's id. The key's user id is its credential, so reports
// carry only its digest or a hash of things that are not secret.

/** h = h*31 + c over UTF-16 code units, wrapped to a signed 32-bit integer; the absolute value. */
export function simpleHash(text: string): number {
  let h = 0
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0
  return Math.abs(h)
}

/** The lower-case hexadecimal SHA-256 digest of a text. */
export async function sha256Hex(text: string): Promise<string> {
  const bytes = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)))
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

export interface KeyServer {
  server?: string
  server_port?: number
  uuid?: string
  tls?: { server_name?: string }
  tag_name?: string
}

export interface ProfileLike {
  name?: string
  outbounds?: Array<{ outbounds?: unknown[] }>
}

/** The key's server: the first outbound's first inner outbound. */
export function keyServer(profile: ProfileLike | undefined | null): KeyServer | undefined {
  const inner = profile?.outbounds?.[0]?.outbounds?.[0]
  return inner && typeof inner === 'object' ? (inner as KeyServer) : undefined
}

/** "user_" form: a key profile without a user id. */
export function serverUserId(server: KeyServer, profileName: string | undefined): string {
  return 'user_' + simpleHash(`${server.server ?? ''}:${server.server_port ?? ''}:${profileName ?? ''}`).toString(36)
}

/** The id of a key profile: the digest of its user id, else the "user_" form; undefined without a server. */
export async function profileUserId(profile: ProfileLike | undefined | null): Promise<string | undefined> {
  const server = keyServer(profile)
  if (!server) return undefined
  if (server.uuid) return sha256Hex(server.uuid)
  return serverUserId(server, profile?.name)
}

export interface DeviceTraits {
  installDate: string | null
  now: number
  userAgent: string
  language: string
  screenWidth: number
  screenHeight: number
}

/** "anon_" form: no key at all. */
export function anonymousUserId(d: DeviceTraits): string {
  const seed = (d.installDate ?? String(d.now)) + `${d.userAgent}:${d.language}:${d.screenWidth}x${d.screenHeight}`
  return 'anon_' + simpleHash(seed).toString(36)
}

export function deviceTraits(): DeviceTraits {
  const w = globalThis as unknown as { localStorage?: Storage; navigator?: Navigator; screen?: Screen }
  let installDate: string | null = null
  try {
    installDate = w.localStorage?.getItem('install_date') ?? null
  } catch {
    installDate = null
  }
  return {
    installDate,
    now: Date.now(),
    userAgent: w.navigator?.userAgent ?? '',
    language: w.navigator?.language ?? '',
    screenWidth: w.screen?.width ?? 0,
    screenHeight: w.screen?.height ?? 0,
  }
}
