import { defineConfig } from "vitest/config";

// The built page in Chromium against the real core; each file starts its own command host.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 60_000,
    // Each file runs a core and a browser; more at once starve each other on a loaded machine.
    maxWorkers: 2,
    hookTimeout: 60_000,
    env: { TZ: "UTC" },
    // The core and the browser answer within a second on a quiet machine, not on a loaded one.
    expect: { poll: { timeout: 10_000 } },
  },
});
