import { stringify } from 'yaml'

/** YAML text with long texts kept on one line, so a file reads back exactly. */
export function stringifyNoFolding(value: unknown): string {
  return stringify(value, { lineWidth: 0, minContentWidth: 0 })
}
