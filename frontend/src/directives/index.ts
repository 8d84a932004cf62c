// The three global directives: v-menu (context menu), v-tips (tip bubble), v-draggable (reorder a list).
import type Sortable from 'sortablejs'
import type { App, Directive } from 'vue'
import type { MenuItem } from '../stores/app'
import { useAppStore } from '../stores/app'
import { debounce } from '../utils'

export const MENU_REOPEN_DELAY_MS = 200
export const TIPS_DELAY_MS = 500
export const TIPS_FAST_DELAY_MS = 200

type MenuEl = HTMLElement & { __menu?: MenuItem[]; __menuHandler?: (e: MouseEvent) => void }

export const menu: Directive<MenuEl, MenuItem[]> = {
  mounted(el, binding) {
    el.__menu = binding.value
    el.__menuHandler = async (e: MouseEvent) => {
      e.preventDefault()
      const list = el.__menu ?? []
      if (list.length === 0) return
      const app = useAppStore()
      app.menuPosition = { x: e.clientX, y: e.clientY }
      app.menuList = list
      if (app.menuShow) {
        app.menuShow = false
        await new Promise((r) => setTimeout(r, MENU_REOPEN_DELAY_MS))
      }
      app.menuShow = true
    }
    el.addEventListener('contextmenu', el.__menuHandler)
  },
  updated(el, binding) {
    el.__menu = binding.value
  },
  beforeUnmount(el) {
    if (el.__menuHandler) el.removeEventListener('contextmenu', el.__menuHandler)
  },
}

type TipsEl = HTMLElement & {
  __tips?: string
  __tipsOff?: () => void
}

export const tips: Directive<TipsEl, string> = {
  mounted(el, binding) {
    el.__tips = binding.value
    let over = false
    let last = { x: 0, y: 0 }
    const show = debounce(() => {
      if (!over || !el.__tips) return
      const app = useAppStore()
      app.tipsMessage = el.__tips
      app.tipsPosition = { ...last }
      app.tipsShow = true
    }, binding.modifiers.fast ? TIPS_FAST_DELAY_MS : TIPS_DELAY_MS)
    const enter = (e: MouseEvent) => {
      over = true
      last = { x: e.clientX, y: e.clientY }
      void show()
    }
    const leave = () => {
      over = false
      useAppStore().tipsShow = false
    }
    el.addEventListener('mouseenter', enter)
    el.addEventListener('mouseleave', leave)
    el.__tipsOff = () => {
      el.removeEventListener('mouseenter', enter)
      el.removeEventListener('mouseleave', leave)
      if (over) leave()
    }
  },
  updated(el, binding) {
    el.__tips = binding.value
  },
  beforeUnmount(el) {
    el.__tipsOff?.()
  },
}

type DragEl = HTMLElement & { __sortable?: Sortable; __unmounted?: boolean }

export const draggable: Directive<DragEl, { list: unknown[]; onEnd?: () => void } | unknown[]> = {
  async mounted(el, binding) {
    // The drag-and-drop library is fetched with the first list that uses it.
    let sortable: typeof Sortable
    try {
      sortable = (await import('sortablejs')).default
    } catch (e) {
      console.error('drag and drop unavailable:', e)
      return
    }
    if (el.__unmounted) return
    el.__sortable = sortable.create(el, {
      animation: 150,
      onEnd: ({ oldIndex, newIndex }) => {
        const v = binding.value
        const list = Array.isArray(v) ? v : v?.list
        if (!list || oldIndex === undefined || newIndex === undefined || oldIndex === newIndex) return
        const [moved] = list.splice(oldIndex, 1)
        list.splice(newIndex, 0, moved)
        if (!Array.isArray(v)) v?.onEnd?.()
      },
    })
  },
  beforeUnmount(el) {
    el.__unmounted = true
    el.__sortable?.destroy()
  },
}

export function installDirectives(app: App): void {
  app.directive('menu', menu)
  app.directive('tips', tips)
  app.directive('draggable', draggable)
}
