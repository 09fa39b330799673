/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The program embeds exactly three files: index.html and one script and one stylesheet under
// assets/ with an 8-character content hash. The build tool that embeds them refuses anything else.
export default defineConfig({
  base: "/",
  publicDir: false,
  oxc: {
    jsx: { runtime: "automatic" },
  },
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    manifest: false,
    // One chunk: nothing to preload, so no preload helper either.
    modulePreload: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        // An ASCII-only script is kept as one-byte text by the engine and scanned faster; a single
        // "…" would make all of it two-byte.
        charset: "ascii",
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
      },
    },
  },
  test: {
    include: ["tests/**/*.test.{ts,tsx}"],
    environment: "node",
    env: { TZ: "UTC" },
    // A guard against hangs, not a timing target: rendering is slow on a loaded machine.
    testTimeout: 30_000,
  },
});
