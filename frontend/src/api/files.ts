// File and archive operations: plain calls and their throwing wrappers.
import type { DirEntry, FlagResult, IOOptions } from '../types'
import { call, callFlag } from './host'

const TEXT: IOOptions = { Mode: 'Text' }

export const FileOps = {
  Readfile: (path: string, options: IOOptions = TEXT) => call<FlagResult>('Readfile', path, options),
  Writefile: (path: string, content: string, options: IOOptions = TEXT) =>
    call<FlagResult>('Writefile', path, content, options),
  Movefile: (source: string, target: string) => call<FlagResult>('Movefile', source, target),
  Copyfile: (source: string, target: string) => call<FlagResult>('Copyfile', source, target),
  Removefile: (path: string) => call<FlagResult>('Removefile', path),
  Makedir: (path: string) => call<FlagResult>('Makedir', path),
  Readdir: (path: string) => call<FlagResult>('Readdir', path),
  AbsolutePath: (path: string) => call<FlagResult>('AbsolutePath', path),
  FileExists: (path: string) => call<FlagResult>('FileExists', path),
  UnzipZIPFile: (archive: string, output: string) => call<FlagResult>('UnzipZIPFile', archive, output),
  UnzipGZFile: (archive: string, output: string) => call<FlagResult>('UnzipGZFile', archive, output),
}

/** The file's content: text, or Base64 with `Mode` "Binary". */
export const Readfile = (path: string, options: Partial<IOOptions> = {}) =>
  callFlag('Readfile', path, { ...TEXT, ...options })

export const Writefile = (path: string, content: string, options: Partial<IOOptions> = {}) =>
  callFlag('Writefile', path, content, { ...TEXT, ...options })

export const Movefile = (source: string, target: string) => callFlag('Movefile', source, target)
export const Copyfile = (source: string, target: string) => callFlag('Copyfile', source, target)
export const Removefile = (path: string) => callFlag('Removefile', path)
export const Makedir = (path: string) => callFlag('Makedir', path)
export const AbsolutePath = (path: string) => callFlag('AbsolutePath', path)
export const UnzipZIPFile = (archive: string, output: string) => callFlag('UnzipZIPFile', archive, output)
export const UnzipGZFile = (archive: string, output: string) => callFlag('UnzipGZFile', archive, output)

export async function FileExists(path: string): Promise<boolean> {
  return (await callFlag('FileExists', path)) === 'true'
}

/** Entries "name,size,isDir" joined by "|"; a name holding "," or "|" cannot be read back. */
export function parseDirListing(text: string): DirEntry[] {
  return text
    .split('|')
    .filter((item) => item !== '')
    .map((item) => {
      const [name = '', size = '0', isDir = 'false'] = item.split(',')
      return { name, size: Number(size), isDir: isDir === 'true' }
    })
}

export async function Readdir(path: string): Promise<DirEntry[]> {
  return parseDirListing(await callFlag('Readdir', path))
}
