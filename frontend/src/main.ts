// The bridge comes first: it installs window.__tolvex.receive before anything else runs.
import './bridge'
import { createApp } from 'vue'
import App from './App.vue'
import './styles/main.css'

// Stores (pinia), the router (hash history) and the message tables (vue-i18n)
// are installed here with app.use() as the screens arrive.
const app = createApp(App)
app.mount('#app')
