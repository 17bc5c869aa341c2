import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

// Two pages at the web root: the app and the splash window's page. Relative asset URLs keep the
// build servable from the desktop's custom scheme and from serve mode alike. The CMake build puts
// its copy in its own binary folder (VELMDOC_FRONTEND_OUT), so several build folders never share one.
export default defineConfig({
  base: './',
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'react' },
  },
  build: {
    outDir: process.env.VELMDOC_FRONTEND_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: resolve(import.meta.dirname, 'index.html'),
        splash: resolve(import.meta.dirname, 'splash.html'),
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
