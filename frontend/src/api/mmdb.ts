// Geo-IP databases.
import type { FlagResult } from '../types'
import { call, callFlag } from './host'

export type MMDBKind = 'ASN' | 'City' | 'Country' | 'Domain' | 'Enterprise' | 'AnonymousIP' | 'ConnectionType'

export const MMDBOps = {
  OpenMMDB: (path: string, id: string) => call<FlagResult>('OpenMMDB', path, id),
  CloseMMDB: (path: string, id: string) => call<FlagResult>('CloseMMDB', path, id),
  QueryMMDB: (path: string, ip: string, kind: MMDBKind) => call<FlagResult>('QueryMMDB', path, ip, kind),
}

/** The record for `ip`, parsed from the host's JSON text. */
export async function QueryMMDB(path: string, ip: string, kind: MMDBKind = 'Country'): Promise<unknown> {
  return JSON.parse(await callFlag('QueryMMDB', path, ip, kind))
}

export const CloseMMDB = (path: string, id: string) => callFlag('CloseMMDB', path, id)

/** Opens a database under a referencing id; the handle queries it and closes that reference. */
export async function OpenMMDB(path: string, id: string) {
  await callFlag('OpenMMDB', path, id)
  return {
    close: () => CloseMMDB(path, id),
    query: (ip: string, kind: MMDBKind = 'Country') => QueryMMDB(path, ip, kind),
  }
}
