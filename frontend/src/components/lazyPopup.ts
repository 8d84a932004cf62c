// A popup whose code is fetched when it first opens: until then nothing of it is drawn. Once
// loaded it stays, so later openings and closings animate as before.
import { defineAsyncComponent, defineComponent, h, ref, watch, type Component } from 'vue'

export function lazyPopup(name: string, load: () => Promise<Component>) {
  const Popup = defineAsyncComponent(load)
  return defineComponent({
    name: `Lazy${name}`,
    inheritAttrs: false,
    props: { open: { type: Boolean, default: false } },
    setup(props, { attrs }) {
      const opened = ref(props.open)
      watch(
        () => props.open,
        (open) => {
          if (open) opened.value = true
        },
      )
      return () => (opened.value ? h(Popup, { ...attrs, open: props.open }) : null)
    },
  })
}
