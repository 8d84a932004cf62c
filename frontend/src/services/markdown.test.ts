import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeHost, type FakeHost } from '../test/fakeHost'
import { openLinkOutside, renderMarkdown } from './markdown'

let host: FakeHost
let box: HTMLDivElement

beforeEach(() => {
  host = installFakeHost()
  host.answer('BrowserOpenURL', () => null)
  box = document.createElement('div')
  box.addEventListener('click', openLinkOutside)
  box.addEventListener('auxclick', openLinkOutside)
  document.body.appendChild(box)
})

afterEach(() => {
  box.remove()
  vi.restoreAllMocks()
})

const settle = () => new Promise((r) => setTimeout(r, 0))

describe('markdown from outside', () => {
  it('raw HTML stays text; script links are not links', () => {
    box.innerHTML = renderMarkdown(
      '# Notes\n\n<img src=x onerror="alert(1)"> <script>alert(2)</script>\n\n[run](javascript:alert(3)) [file](file:///etc/passwd)',
    )
    expect(box.querySelector('img, script')).toBeNull()
    expect(box.textContent).toContain('<img src=x onerror="alert(1)">')
    expect(box.querySelectorAll('a')).toHaveLength(0)
    expect(box.querySelector('h1')!.textContent).toBe('Notes')
  })

  it.each([
    ['a click', 'click', 0],
    ['a middle click', 'auxclick', 1],
  ])('%s on a link opens the system browser, not the window', async (_what, type, button) => {
    box.innerHTML = renderMarkdown('See [the notes](https://example.org/notes?v=1.2) or https://example.org/auto.')
    const links = box.querySelectorAll('a')
    expect(links).toHaveLength(2)
    const ev = new MouseEvent(type, { bubbles: true, cancelable: true, button })
    links[0].firstChild!.dispatchEvent(ev)
    links[1].dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button }))
    await settle()
    expect(ev.defaultPrevented).toBe(true)
    expect(host.callsOf('BrowserOpenURL')).toEqual([['https://example.org/notes?v=1.2'], ['https://example.org/auto']])
  })

  it('a relative link goes nowhere; a refused open is only logged', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    host.answer('BrowserOpenURL', () => {
      throw new Error('not a web address')
    })
    box.innerHTML = renderMarkdown('[here](/updatekey) [there](https://example.org/)')
    const [relative, web] = box.querySelectorAll('a')
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true })
    relative.dispatchEvent(ev)
    web.click()
    await settle()
    expect(ev.defaultPrevented).toBe(true)
    expect(host.callsOf('BrowserOpenURL')).toEqual([['https://example.org/']])
    expect(logged).toHaveBeenCalledWith('Failed to open URL:', 'not a web address')
  })
})
