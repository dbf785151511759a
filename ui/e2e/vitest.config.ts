import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The browser tests: one station and one browser at a time, in Node (the
// page itself runs in Chromium). `npm run e2e`, CTest's `ui_e2e`.
export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 120_000,
  },
});
