import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The bundle is served from the desktop shell's own scheme and from the
// browser bridge under a strict content security policy: no inline script,
// no eval, nothing fetched from elsewhere. One script and one stylesheet.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  // Component tests mount into a DOM: give them Svelte's browser build.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    // A component test that renders a few hundred rows takes a second on an
    // idle machine and several on a loaded one: leave it room.
    testTimeout: 20_000,
  },
});
