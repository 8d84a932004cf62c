// The bridge comes first: it installs window.__tolvex.receive before anything else runs.
import './bridge'
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { i18n } from './lang'
import { installPluginsGlobal } from './plugins-global'
import { installTelemetry } from './telemetry'
import './styles/main.css'

// The router (hash history) is installed here with app.use() as the screens arrive.
const app = createApp(App)
app.use(createPinia())
app.use(i18n)
installPluginsGlobal()
// Error reporting starts as the script loads; nothing waits for it.
installTelemetry()
app.mount('#app')
