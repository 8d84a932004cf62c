// The store "app": what the frame's context menu and tip bubble show, and where.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export interface MenuItem {
  label: string
  separator?: boolean
  handler?: () => unknown
  children?: MenuItem[]
}

export const useAppStore = defineStore('app', () => {
  const menuShow = ref(false)
  const menuPosition = ref({ x: 0, y: 0 })
  const menuList = ref<MenuItem[]>([])
  const tipsShow = ref(false)
  const tipsMessage = ref('')
  const tipsPosition = ref({ x: 0, y: 0 })
  return { menuShow, menuPosition, menuList, tipsShow, tipsMessage, tipsPosition }
})
