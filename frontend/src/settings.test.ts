import { describe, expect, it, vi } from 'vitest'
import compiled from '../../config/build-settings.json'

const call = vi.fn()
vi.mock('./bridge', () => ({ call: (...a: unknown[]) => call(...a) }))

const { buildSettings, loadBuildSettings, overlaySettings } = await import('./settings')
const { buildRoutes } = await import('./router')

describe('build settings', () => {
  it('compiles in the shared settings file', () => {
    expect(buildSettings()).toEqual(compiled)
  })

  it('the host\'s answer (with its dev-mode overlay) is in force once loaded, also for the side menu\'s links', async () => {
    const url = (name: string) => buildRoutes().find((r) => r.name === name)!.meta!.url
    const routes = buildRoutes()
    call.mockResolvedValueOnce({ siteLink: 'http://127.0.0.1:9/', supportLink: 'http://127.0.0.1:9/support' })
    await loadBuildSettings()
    expect(buildSettings().siteLink).toBe('http://127.0.0.1:9/')
    expect([url('Policy'), url('Rules'), url('Support')]).toEqual(['http://127.0.0.1:9/policy/', 'http://127.0.0.1:9/rules/', 'http://127.0.0.1:9/support'])
    // Routes built before the answer came follow it too.
    expect(routes.find((r) => r.name === 'Policy')!.meta!.url).toBe('http://127.0.0.1:9/policy/')
    call.mockRejectedValueOnce('bridge unavailable')
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await loadBuildSettings()
    expect(url('Policy')).toBe(`${compiled.siteLink}/policy/`)
  })

  it('lays the host answer over the compiled-in values', async () => {
    call.mockResolvedValueOnce({
      apiHostPrimary: 'http://127.0.0.1:8080',
      publicResolvers: ['127.0.0.1'],
      firebase: { projectId: 'demo' },
    })
    const s = await loadBuildSettings()
    expect(call).toHaveBeenCalledWith('GetBuildSettings')
    expect(s.apiHostPrimary).toBe('http://127.0.0.1:8080')
    expect(s.publicResolvers).toEqual(['127.0.0.1'])
    expect(s.firebase).toEqual({ ...compiled.firebase, projectId: 'demo' })
    expect(s.botLink).toBe(compiled.botLink)
  })

  it('falls back to the compiled-in values when the call fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    call.mockRejectedValueOnce('bridge unavailable')
    expect(await loadBuildSettings()).toEqual(compiled)
  })

  it.each([
    ['a value of another kind keeps the base value', { a: 'x', list: ['1'] }, { a: 5, list: 'no' }, { a: 'x', list: ['1'] }],
    ['null keeps the base value', { a: 'x' }, { a: null }, { a: 'x' }],
    ['keys the base lacks are added', { a: 'x' }, { b: true }, { a: 'x', b: true }],
    ['records merge key by key', { r: { a: '1', b: '2' } }, { r: { b: '3' } }, { r: { a: '1', b: '3' } }],
    ['an answer that is not a record changes nothing', { a: 'x' }, 'oops', { a: 'x' }],
  ])('overlay: %s', (_name, base, over, expected) => {
    expect(overlaySettings(base as Record<string, unknown>, over)).toEqual(expected)
  })

  it('overlay ignores a __proto__ key', () => {
    const out = overlaySettings({ a: 'x' }, JSON.parse('{"__proto__":{"polluted":true}}'))
    expect(({} as Record<string, unknown>).polluted).toBeUndefined()
    expect(Object.getPrototypeOf(out)).toBe(Object.prototype)
  })
})
