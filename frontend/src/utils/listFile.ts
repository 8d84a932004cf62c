// Reading and saving the list files of the list stores (profiles, subscriptions,
// rule sets, plugins, scheduled tasks).
import { parse } from 'yaml'
import { Readfile } from '../api'
import { errorText } from './errors'

/**
 * The list kept in `file`: a missing or unreadable file gives an empty list,
 * a file that is not valid YAML (or not a list) rejects, so the caller's setup
 * fails before it has changed or written anything.
 */
export async function readListFile<T>(file: string): Promise<T[]> {
  let text: string
  try {
    text = await Readfile(file)
  } catch {
    return []
  }
  let value: unknown
  try {
    value = parse(text)
  } catch (e) {
    throw `${file}: ${errorText(e)}`
  }
  if (value === null || value === undefined) return []
  if (!Array.isArray(value)) throw `${file}: not a list`
  return value as T[]
}

/** Runs `change`, then `save`; a failed save runs `undo` and throws the failure on. */
export async function changeWithUndo(change: () => void, undo: () => void, save: () => Promise<void>): Promise<void> {
  change()
  try {
    await save()
  } catch (e) {
    undo()
    throw e
  }
}

/** The list's add, edit and delete operations, each saving and undoing on a failed save. */
export function listOperations<T extends { id: string }>(list: () => T[], save: () => Promise<void>) {
  async function add(item: T): Promise<void> {
    await changeWithUndo(
      () => list().push(item),
      () => {
        const at = list().lastIndexOf(item)
        if (at >= 0) list().splice(at, 1)
      },
      save,
    )
  }
  async function edit(id: string, item: T): Promise<void> {
    const at = list().findIndex((x) => x.id === id)
    if (at < 0) return
    const old = list()[at]
    await changeWithUndo(
      () => (list()[at] = item),
      () => {
        const now = list().indexOf(item)
        if (now >= 0) list()[now] = old
      },
      save,
    )
  }
  async function remove(id: string): Promise<T | undefined> {
    const at = list().findIndex((x) => x.id === id)
    if (at < 0) return undefined
    let removed!: T
    await changeWithUndo(
      () => ([removed] = list().splice(at, 1)),
      () => list().splice(Math.min(at, list().length), 0, removed),
      save,
    )
    return removed
  }
  function get(id: string): T | undefined {
    return list().find((x) => x.id === id)
  }
  return { add, edit, remove, get }
}

/** A list item updated from its source: marked `updating` while its update runs. */
export interface Updatable {
  disabled?: boolean
  updating?: boolean
}

/** Updates one item, marked `updating` meanwhile, then saves the list. */
export async function updateItem<T extends Updatable>(item: T, update: (item: T) => Promise<void>, save: () => Promise<void>): Promise<void> {
  item.updating = true
  try {
    await update(item)
  } finally {
    item.updating = false
  }
  await save()
}

/**
 * Updates every enabled item in order, stops at the first failure, and saves the
 * list when at least one item was updated. When the save fails too, the update's
 * own failure is the one thrown: it is what the user has to act on.
 */
export async function updateItems<T extends Updatable>(items: T[], update: (item: T) => Promise<void>, save: () => Promise<void>): Promise<void> {
  let updated = 0
  let failed: { error: unknown } | undefined
  for (const item of items) {
    if (item.disabled) continue
    item.updating = true
    try {
      await update(item)
    } catch (e) {
      failed = { error: e }
      break
    } finally {
      item.updating = false
    }
    updated++
  }
  if (updated > 0) {
    try {
      await save()
    } catch (e) {
      if (!failed) throw e
      console.error('saving the updated list failed:', errorText(e))
    }
  }
  if (failed) throw failed.error
}
