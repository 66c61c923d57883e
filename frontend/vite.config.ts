/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The page is served from the program's own scheme under a policy that allows scripts, images,
// fonts and connections from the page's origin only, and no inline script at all. So: no
// module-preload polyfill (Vite would add it to the entry), no asset inlined as a data: URL, and
// relative asset URLs so the page works whatever host the scheme gives it.
// The framed web application's origin is a deployment setting of the build (cmake/Deployment.cmake,
// handed over by frontend/cmake/BuildPage.cmake and the page tests' ctest entry); a page built
// without it would frame an origin the program's policy does not allow.
const configuredOrigin = process.env.NORVANE_WEB_APP_ORIGIN;
if (!configuredOrigin) {
  throw new Error(
    "NORVANE_WEB_APP_ORIGIN is not set: build the page through CMake, or set it to the program's web application origin",
  );
}
const webAppOrigin = configuredOrigin.replace(/\/+$/, "");

export default defineConfig({
  base: "./",
  define: {
    __NORVANE_WEB_APP_ORIGIN__: JSON.stringify(webAppOrigin),
  },
  oxc: {
    jsx: { runtime: "automatic", importSource: "preact" },
  },
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
    emptyOutDir: true,
  },
  server: {
    port: 1420,
    strictPort: true,
    host: "127.0.0.1",
  },
  test: {
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    // Headless Chromium runs have their own configuration (tests/browser/vitest.config.ts).
    exclude: ["tests/**/*.browser.test.ts", "**/node_modules/**"],
    environment: "node",
    // The suite runs beside other builds and tests: a case that takes 0.3 s on an idle machine
    // (a 32 MiB notification field, say) took over 5 s at a load of 28.
    testTimeout: 60_000,
  },
});
