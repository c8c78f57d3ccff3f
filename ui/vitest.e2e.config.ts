import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

// Browser tests: playwright-core drives Debian's chromium against the built
// bundle. Each file starts its own servers and browser on free loopback
// ports, so files run side by side, one worker per core the process may use
// (availableParallelism follows the CPU affinity, so `taskset` is honoured).
// VORN_E2E_WORKERS overrides the count.
const workers = Number(process.env.VORN_E2E_WORKERS) || availableParallelism();

export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: workers > 1,
    maxWorkers: workers,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
