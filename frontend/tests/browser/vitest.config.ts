import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// Headless Chromium runs of the built page (ctest label "page"). Each test file is one ctest test
// with its own browser, so files are not run side by side here.
export default defineConfig({
  root: fileURLToPath(new URL("../..", import.meta.url)),
  test: {
    include: ["tests/**/*.browser.test.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // A browser answers slower on a loaded machine than vitest's one-second default allows.
    expect: { poll: { timeout: 10_000, interval: 50 } },
  },
});
