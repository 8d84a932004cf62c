// The bridge comes first: it installs window.__tolvex.receive before anything else runs.
import './bridge'
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { registerBaseComponents } from './components'
import { installDirectives } from './directives'
import { i18n } from './lang'
import { installPluginsGlobal } from './plugins-global'
import { createAppRouter } from './router'
import { installFeedback } from './services/feedback'
import { connectTelemetry } from './services/telemetry'
import * as telemetryModule from './telemetry'
import './styles/main.css'

const app = createApp(App)
app.use(createPinia())
app.use(createAppRouter())
app.use(i18n)
registerBaseComponents(app)
installDirectives(app)
installPluginsGlobal()
// Error reporting starts as the script loads; nothing waits for it.
telemetryModule.installTelemetry()
installFeedback()
connectTelemetry(telemetryModule)
app.mount('#app')
