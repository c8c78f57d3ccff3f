import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

// Browser tests: playwright-core drives Debian's chromium against the built
// bundle. Each file starts its own servers and browser on free loopback
// ports, so files run side by side, one worker per core the process may use
// (availableParallelism follows the CPU affinity, so `taskset` is honoured).
// VORN_E2E_WORKERS overrides the count.
const workers = Number(process.env.VORN_E2E_WORKERS) || availableParallelism();
// The limits only stop a hung case. The heaviest cases derive several
// passphrase keys and start fresh apps: 25 s on a quiet machine, more than a
// minute beside another build.
const limit = 120_000;

export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: workers > 1,
    maxWorkers: workers,
    testTimeout: limit,
    hookTimeout: limit,
  },
});
