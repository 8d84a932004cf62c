// Text from outside (plugin messages, release notes) shown as Markdown: raw HTML
// is escaped, never rendered, and a click on a link opens the system browser
// through the host instead of leading the window away from the interface.
import MarkdownIt from 'markdown-it'
import { BrowserOpenURL } from '../api'

const md = new MarkdownIt({ html: false, linkify: true })

export function renderMarkdown(text: string): string {
  return md.render(text)
}

/** Click and middle-click handler for an element holding rendered Markdown. */
export function openLinkOutside(e: MouseEvent): void {
  const target = e.target as Node | null
  const element = target instanceof Element ? target : target?.parentElement
  const link = element?.closest('a[href]')
  if (!link) return
  e.preventDefault()
  let url: URL
  try {
    url = new URL(link.getAttribute('href') ?? '')
  } catch {
    return // a relative link has nowhere to go outside the interface
  }
  if (!['http:', 'https:', 'mailto:'].includes(url.protocol)) return
  BrowserOpenURL(url.href).catch((err) => console.error('Failed to open URL:', err))
}
