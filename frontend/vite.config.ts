import { fileURLToPath } from 'node:url'
import type { Plugin } from 'vite'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The start-up script is an ES module; what the first screen does not run (the error-reporting
// and analytics clients, popups, Markdown, drag and drop) sits in chunks fetched by import() when
// first needed. The host serves dist/ same-origin in each window (app:// in WebKitGTK, an https
// virtual host in WebView2, http in serve mode), where modules load without CORS headers.
function startAfterFirstFrame(): Plugin {
  return {
    name: 'tolvex-start-after-first-frame',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        // The script is fetched at once but run only after the static splash has had its first
        // frame: run earlier, its parse and start-up hold back the splash's first paint.
        const entry = /<script type="module" crossorigin src="([^"]+)"><\/script>/
        const src = entry.exec(html)?.[1]
        if (!src) throw new Error('index.html: no entry script to load after the first frame')
        const load =
          `requestAnimationFrame(function () { setTimeout(function () { var s = document.createElement('script'); ` +
          `s.type = 'module'; s.src = '${src}'; document.head.appendChild(s) }) })`
        return html
          .replace(entry, `<link rel="modulepreload" href="${src}">`)
          .replace(/ crossorigin(?=[\s>])/g, '')
          .replace('</body>', `  <script>${load}</script>\n  </body>`)
      },
    },
  }
}

// vue-i18n reaches Vue's getCurrentInstance through a namespace import ("currentInstance" in Vue
// first, which Vue 3.5 does not export), and that namespace keeps every export of Vue in the
// script. The named import is the same function and lets the bundler drop what nobody uses.
function vueI18nNamedVueImport(): Plugin {
  const namespaceImport = "import * as Vue from 'vue';"
  const lookup = /function getCurrentInstance\(\) \{[^]*?return Vue\.getCurrentInstance\(\);\s*\}\s*\}/
  return {
    name: 'tolvex-vue-i18n-named-vue-import',
    apply: 'build',
    transform(code, id) {
      if (!/[\\/]vue-i18n[\\/]dist[\\/][^\\/]+\.m?js$/.test(id) || !code.includes(namespaceImport)) return null
      if (!lookup.test(code) || code.replace(lookup, '').includes('Vue.') || code.replace(lookup, '').includes('Vue['))
        throw new Error(`${id}: vue-i18n no longer uses the Vue namespace as expected; review this plugin`)
      return code
        .replace(namespaceImport, "import { getCurrentInstance as vueGetCurrentInstance } from 'vue';")
        .replace(lookup, 'function getCurrentInstance() {\n    return vueGetCurrentInstance();\n}')
    },
  }
}

export default defineConfig(({ command }) => ({
  base: './',
  plugins: [vue(), startAfterFirstFrame(), vueI18nNamedVueImport()],
  // Library parts the interface never uses stay out of the script: the Options API (every
  // component is a setup component) and vue-i18n's legacy API, global components and devtools.
  // Only for the build: the tests mount components with helpers that may use them.
  define:
    command === 'build'
      ? {
          __VUE_OPTIONS_API__: 'false',
          __VUE_I18N_LEGACY_API__: 'false',
          __VUE_I18N_FULL_INSTALL__: 'false',
          __INTLIFY_PROD_DEVTOOLS__: 'false',
          // lang/messageCompiler.ts compiles our texts: the library's message parser stays out.
          __INTLIFY_DROP_MESSAGE_COMPILER__: 'true',
        }
      : {},
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  server: {
    // The build settings live in config/ at the repository root.
    fs: { allow: ['..'] },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: '.',
    cssCodeSplit: false,
    modulePreload: false,
    // Fonts and images are never inlined into the script; the images live in public/imgs.
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        format: 'es',
        entryFileNames: 'index.js',
        // Named after their first module, without hashes: the files are embedded, never cached.
        chunkFileNames: 'lazy-[name].js',
        assetFileNames: (info) => (info.names.some((n) => n.endsWith('.css')) ? 'index.css' : '[name][extname]'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
  },
}))
