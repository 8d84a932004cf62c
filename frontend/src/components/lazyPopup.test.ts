import { flushPromises, mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { lazyPopup } from './lazyPopup'

const Popup = defineComponent({
  props: { open: Boolean, label: String },
  emits: ['update:open'],
  setup: (props, { emit }) => () =>
    props.open ? h('button', { 'data-testid': 'inside', onClick: () => emit('update:open', false) }, props.label) : null,
})

describe('lazyPopup', () => {
  it('fetches nothing until the first opening, then stays loaded and passes props and listeners on', async () => {
    const load = vi.fn(async () => Popup)
    const Lazy = lazyPopup('Test', load)
    const open = ref(false)
    const w = mount(() => h(Lazy, { open: open.value, label: 'hello', 'onUpdate:open': (v: boolean) => (open.value = v) }))
    await flushPromises()
    expect(load).not.toHaveBeenCalled()
    expect(w.find('[data-testid="inside"]').exists()).toBe(false)

    open.value = true
    await nextTick()
    await flushPromises()
    expect(load).toHaveBeenCalledTimes(1)
    expect(w.get('[data-testid="inside"]').text()).toBe('hello')

    await w.get('[data-testid="inside"]').trigger('click')
    expect(open.value).toBe(false)
    open.value = true
    await nextTick()
    expect(w.find('[data-testid="inside"]').exists()).toBe(true)
    expect(load).toHaveBeenCalledTimes(1)
  })
})
