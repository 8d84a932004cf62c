import { flushPromises, mount } from '@vue/test-utils'
import Sortable from 'sortablejs'
import { describe, expect, it, vi } from 'vitest'
import { h, withDirectives } from 'vue'
import { draggable } from '.'

const list = () => withDirectives(h('ul', [h('li', 'a'), h('li', 'b')]), [[draggable, ['a', 'b']]])

describe('v-draggable', () => {
  it('makes the list sortable once the library has loaded, and lets it go on unmount', async () => {
    const w = mount(list, { attachTo: document.body })
    await vi.dynamicImportSettled()
    await flushPromises()
    const sortable = Sortable.get(w.element as HTMLElement)
    expect(sortable).toBeDefined()
    const destroy = vi.spyOn(sortable!, 'destroy')
    w.unmount()
    expect(destroy).toHaveBeenCalled()
  })

  it('a list gone before the library arrives is left alone', async () => {
    const w = mount(list, { attachTo: document.body })
    const el = w.element as HTMLElement
    w.unmount()
    await vi.dynamicImportSettled()
    await flushPromises()
    expect(Sortable.get(el)).toBeUndefined()
  })
})
