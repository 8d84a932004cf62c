// Our texts use one piece of vue-i18n's message syntax: named placeholders such as "{version}".
// This compiler covers just that, so the build can leave the library's own message parser out.
import type { MessageCompiler, MessageContext } from 'vue-i18n'

const PLACEHOLDER = /\{\s*([\w$]+)\s*\}/

/** A value as the library shows it: nothing for null or undefined, lists and records as JSON. */
function display(value: unknown): string {
  if (value == null) return ''
  if (Array.isArray(value) || (typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype))
    return JSON.stringify(value, null, 2)
  return String(value)
}

export const compileMessage: MessageCompiler = (message) => {
  if (typeof message !== 'string') throw new Error('messages are plain texts')
  // Split on the placeholders: even pieces are text, odd ones the names to fill in.
  const pieces = message.split(new RegExp(PLACEHOLDER.source, 'g'))
  if (pieces.length === 1) return () => message
  return (ctx: MessageContext) => pieces.map((piece, i) => (i % 2 ? display(ctx.named(piece)) : piece)).join('')
}
