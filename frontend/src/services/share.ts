// The invite popup's link: the service's bot with the user's invite code, for
// keys the service issued (their name carries "tolvex"); other keys get the bare bot link.
import { GetInviteCode } from '../api'
import { loadBuildSettings } from '../settings'
import { keyServer, type ProfileLike } from '../telemetry/hash'

/**
 * Whether the key is one of the service's own. Without a profile, or without a
 * name on its server, the previous answer stands. Compared as the key refresh
 * compares it, so both judge a key alike.
 */
export function isOwnKey(profile: ProfileLike | undefined | null, previous: boolean): boolean {
  const tag = keyServer(profile)?.tag_name
  if (!profile || typeof tag !== 'string' || tag === '') return previous
  return tag.toLowerCase().includes('tolvex')
}

/** The user id of the key: the credential the service knows the user by. */
export function keyUserId(profile: ProfileLike | undefined | null): string {
  const uuid = keyServer(profile)?.uuid
  return typeof uuid === 'string' ? uuid : ''
}

let botLink: Promise<string> | undefined

/** The service's bot link from the build settings, read once. */
export function serviceBotLink(): Promise<string> {
  botLink ??= loadBuildSettings().then((s) => s.botLink)
  return botLink
}

/** Tests read the settings again. */
export function forgetBotLink(): void {
  botLink = undefined
}

/** The link to share: with the invite code for an own key, the bare bot link otherwise, "?start=" and nothing when the code cannot be had. */
export async function inviteLinkFor(uuid: string, ownKey: boolean, bot: string): Promise<string> {
  if (!uuid || !ownKey) return bot
  try {
    const answer = await GetInviteCode(uuid)
    return `${bot}?start=${encodeURIComponent(answer?.invite_code ?? '')}`
  } catch (e) {
    console.error('Failed to get invite code:', e)
    return `${bot}?start=`
  }
}
