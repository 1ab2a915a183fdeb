// The page build. Its output folder is the repository's dist/, which the
// native build compresses into the executable's asset table. Every page is
// served under a content security policy that allows scripts only from the
// app's own origin plus the hashes of the built scripts, so the output must
// hold no inline script and no data: URL (the asset-table generator refuses
// a build that does).
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: resolve(here, '../dist'),
    emptyOutDir: true,
    // Never inline an asset as a data: URL; every file becomes an asset of its own.
    assetsInlineLimit: 0,
    // The polyfill would be an inline script; the web engine has module preload.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: {
        // One entry per page: the main window's and the player window's.
        main: resolve(here, 'index.html'),
        tocadiscos: resolve(here, 'tocadiscos.html'),
        // The page-side interface and its bindings are modules of their own:
        // as entries they are built whole, every export kept, whether or not
        // a page uses them yet. The pages import the interface (so the
        // document preloads it) and load each binding on first use.
        core: resolve(here, 'src/framework/core.js'),
        window: resolve(here, 'src/framework/window.js'),
        opener: resolve(here, 'src/framework/opener.js'),
        process: resolve(here, 'src/framework/process.js'),
        updater: resolve(here, 'src/framework/updater.js'),
      },
      preserveEntrySignatures: 'strict',
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: { port: 1430, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{js,jsx}'],
    restoreMocks: true,
    unstubGlobals: true,
  },
});
