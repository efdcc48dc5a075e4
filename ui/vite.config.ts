/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import { moduleQueryPlugin, pagesPlugin } from './build/plugins.ts'
import { APP_VERSION, MAKER_WEB_ADDRESS, PRODUCT_NAME } from './src/config.ts'

export default defineConfig({
  plugins: [pagesPlugin({ title: `${PRODUCT_NAME} · ${MAKER_WEB_ADDRESS}`, version: APP_VERSION }), moduleQueryPlugin()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every asset keeps its own hashed file: the shell serves files, never data addresses.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      // React's libraries mark their modules "use client"; that means nothing in a bundle.
      onLog(level, log, handler) {
        if (log.code !== 'MODULE_LEVEL_DIRECTIVE') handler(level, log)
      },
      output: {
        // The command layer is its own module, which the page preloads beside the main bundle.
        codeSplitting: { groups: [{ name: 'profile-api', test: /\/src\/api\// }] },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'build/**/*.test.ts'],
    // A bound on a hang, never a timing assertion: screens rendered under jsdom take seconds when the
    // machine is busy with builds, beyond the default 5 s.
    testTimeout: 30_000,
  },
})
