import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { toast, toastLines, toastState } from './toast'

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  vi.advanceTimersByTime(60000)
  vi.useRealTimers()
})

describe('toast', () => {
  it('hides 2300 ms after the last call; a second call restarts the timer and replaces the text', () => {
    toast.success('one')
    expect(toastState).toMatchObject({ isVisible: true, message: 'one', type: 'success' })
    vi.advanceTimersByTime(2000)
    toast.error('two')
    expect(toastState).toMatchObject({ isVisible: true, message: 'two', type: 'error' })
    vi.advanceTimersByTime(2299)
    expect(toastState.isVisible).toBe(true)
    vi.advanceTimersByTime(1)
    expect(toastState.isVisible).toBe(false)
  })

  it('takes its own duration', () => {
    toast.success('x', 500)
    vi.advanceTimersByTime(499)
    expect(toastState.isVisible).toBe(true)
    vi.advanceTimersByTime(1)
    expect(toastState.isVisible).toBe(false)
  })

  it('only the line-break tag is markup', () => {
    expect(toastLines('Your key is inactive.<br/>Please contact support.')).toEqual(['Your key is inactive.', 'Please contact support.'])
    expect(toastLines('<b>bold</b>')).toEqual(['<b>bold</b>'])
  })
})
