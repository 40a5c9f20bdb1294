/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The fake bridge is compiled in only for the browser suite's build (mode "fake-bridge"), the test
// bridge's HTTP transport only for the real-core suite's build (mode "test-bridge"); the shipped bundle
// contains neither.
const SUITE_MODES = ['fake-bridge', 'test-bridge'];

export default defineConfig(({ mode }) => ({
  base: './',
  esbuild: { jsx: 'automatic' },
  define: {
    __FAKE_BRIDGE__: JSON.stringify(mode === 'fake-bridge'),
    __TEST_BRIDGE__: JSON.stringify(mode === 'test-bridge'),
    __DEV_BUILD__: JSON.stringify(mode === 'development' || mode === 'fake-bridge'),
  },
  build: {
    outDir: SUITE_MODES.includes(mode) ? (process.env.TESSORA_UI_OUT ?? (mode === 'fake-bridge' ? 'dist-fake' : 'dist-test-bridge')) : 'dist',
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
    // Hang guards, not speed targets: CI runs on a loaded machine.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
}));
