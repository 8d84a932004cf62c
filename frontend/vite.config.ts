import { fileURLToPath } from 'node:url'
import type { Plugin } from 'vite'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The host embeds dist/ and serves it from a custom scheme (and the tests open it
// from file://). Module scripts and crossorigin tags need CORS there, so the
// build ships one classic script instead.
function classicScript(): Plugin {
  return {
    name: 'tolvex-classic-script',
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
          `s.src = '${src}'; document.head.appendChild(s) }) })`
        return html
          .replace(entry, `<link rel="preload" href="${src}" as="script">`)
          .replace(/ crossorigin(?=[\s>])/g, '')
          .replace('</body>', `  <script>${load}</script>\n  </body>`)
      },
    },
  }
}

export default defineConfig({
  base: './',
  plugins: [vue(), classicScript()],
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
        format: 'iife',
        codeSplitting: false,
        entryFileNames: 'index.js',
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
})
