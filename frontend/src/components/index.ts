import type { App } from 'vue'
import Button from './base/Button.vue'
import Card from './base/Card.vue'
import CodeViewer from './base/CodeViewer.vue'
import Confirm from './base/Confirm.vue'
import Divider from './base/Divider.vue'
import Icon from './base/Icon.vue'
import Input from './base/Input.vue'
import Menu from './base/Menu.vue'
import Message from './base/Message.vue'
import Modal from './base/Modal.vue'
import Select from './base/Select.vue'
import Table from './base/Table.vue'
import Tag from './base/Tag.vue'

export const BASE_COMPONENTS = { Button, Card, CodeViewer, Confirm, Divider, Icon, Input, Menu, Message, Modal, Select, Table, Tag }

export function registerBaseComponents(app: App): void {
  for (const [name, component] of Object.entries(BASE_COMPONENTS)) app.component(name, component)
}
