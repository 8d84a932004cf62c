// What the generator and the profile upgrade look up outside the profile: the
// stored subscriptions and rule sets. Their stores plug in here; until they
// do, nothing is found and references to them are left out.

export interface SubscriptionSource {
  id: string
  name: string
  /** file holding the subscription's servers, a JSON list of sing-box outbounds */
  path: string
}

export interface RulesetSource {
  id: string
  tag: string
  format: string
  url: string
  /** the stored file, below "data/" */
  path: string
}

export interface ProfileSources {
  getSubscription(id: string): SubscriptionSource | undefined
  getRuleset(id: string): RulesetSource | undefined
}

const none: ProfileSources = {
  getSubscription: () => undefined,
  getRuleset: () => undefined,
}

let current: ProfileSources = none

export function setProfileSources(sources: ProfileSources | undefined): void {
  current = sources ?? none
}

export function profileSources(): ProfileSources {
  return current
}

/** Plugs in one store's half (subscriptions or rule sets), keeping the other half. */
export function setProfileSourcesPart(part: Partial<ProfileSources>): void {
  current = { ...current, ...part }
}
