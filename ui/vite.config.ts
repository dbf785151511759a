import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The station embeds dist/ and serves it at the origin root under a strict
// Content-Security-Policy: one page, one module script and one style sheet
// under /assets/, plus the font files. Nothing is inlined (fonts as data:
// URLs would be refused by font-src 'self'), nothing is split into chunks.
// The roster's worker is a module script of its own under /assets/.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  worker: { format: "es" },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    maxWorkers: 2,
    // Generous bounds that only end a hung test: every test waits for what
    // the page shows, and a loaded machine may take seconds to show it.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // Dates in the tests are read as the station's local time (WIB).
    env: { TZ: "Asia/Jakarta" },
  },
});
