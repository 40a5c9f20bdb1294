/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The fake bridge is compiled in only for the browser suite's build (mode "fake-bridge");
// the shipped bundle never contains it.
export default defineConfig(({ mode }) => ({
  base: './',
  esbuild: { jsx: 'automatic' },
  define: {
    __FAKE_BRIDGE__: JSON.stringify(mode === 'fake-bridge'),
    __DEV_BUILD__: JSON.stringify(mode === 'development' || mode === 'fake-bridge'),
  },
  build: {
    outDir: mode === 'fake-bridge' ? (process.env.TESSORA_UI_OUT ?? 'dist-fake') : 'dist',
    emptyOutDir: true,
    // No inline module-preload polyfill: the page must run under a policy without inline scripts.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      onwarn(warning, warn) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
  },
}));
