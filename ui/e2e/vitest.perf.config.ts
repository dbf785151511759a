import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The UI's benchmark (`npm run bench`, called by `make bench`): prints each
// figure beside its target.
export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  test: {
    include: ["e2e/**/*.perf.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 600_000,
    hookTimeout: 300_000,
  },
});
