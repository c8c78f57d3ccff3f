import { defineConfig } from 'vitest/config';

// Browser tests: playwright-core drives Debian's chromium against the built
// bundle. They run one file at a time; each starts its own servers.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
