// Headless Chromium runs of the built page: the page served from a loopback server under the
// program's content security policy, the fake web application on another loopback port reached
// under its own host name, an optional fake bridge, a fixed clock, and screenshots saved for
// people to look at.

import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { FakeBridge, UPDATE_STEP_COMMANDS } from "./fakeBridge";
import { startFakeWebApp, type FakeWebApp } from "./fakeWebApp";

export const CHROMIUM = "/usr/bin/chromium";
/** The origin the browser-test build of the page frames (see frontend/CMakeLists.txt). */
export const WEB_APP_ORIGIN = "http://webapp.norvane.test";
/** Stands for the platform's public site, the policy's other frame origin. */
export const PUBLIC_ORIGIN = "http://public.norvane.test";
/** Friday 14 March 2025, 10:30 in Paris: the fixed start of every page's clock. */
export const FIXED_TIME = new Date("2025-03-14T10:30:00+01:00");
export const VIEWPORT = { width: 1080, height: 700 };

const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** The program's policy, with the two frame origins swapped for the test ones. */
export const CONTENT_SECURITY_POLICY = `default-src 'self'; style-src 'self' 'unsafe-inline'; frame-src ${PUBLIC_ORIGIN} ${WEB_APP_ORIGIN}`;

const MIME: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
};

function pageDist(): string {
  const dist = process.env.NORVANE_BROWSER_PAGE_DIST;
  if (!dist || !existsSync(join(dist, "index.html"))) {
    throw new Error(
      `NORVANE_BROWSER_PAGE_DIST must name the browser-test build of the page (got ${dist ?? "nothing"}); ` +
        "build it with cmake --build <build> --target page-browser-dist",
    );
  }
  return dist;
}

/** Where screenshots go: the build folder under ctest, else a folder in /tmp. */
export function screenshotDir(): string {
  const dir = process.env.NORVANE_SCREENSHOT_DIR ?? "/tmp/norvane-page-screenshots";
  mkdirSync(dir, { recursive: true });
  return dir;
}

async function startPageServer(dist: string): Promise<{ server: Server; origin: string }> {
  const root = resolve(dist);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://page").pathname);
    if (path === "/favicon.ico") {
      // The browser asks for it by itself; the page has none.
      res.writeHead(204).end();
      return;
    }
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root + "/") || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "Content-Type": MIME[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": CONTENT_SECURITY_POLICY,
      "X-Content-Type-Options": "nosniff",
      "Cache-Control": "no-store",
    });
    res.end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return { server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}` };
}

export interface OpenOptions {
  /** Query string of the page ("?pwaPath=/emails&desktopWindow=1"); none by default. */
  query?: string;
  /** The program's side; null opens the page as an ordinary browser would (no bridge). */
  bridge?: FakeBridge | null;
  /** Start of the page's clock. */
  time?: Date;
  /** Wait for the page's first drawing (default true). */
  waitForRoot?: boolean;
  /**
   * The page's local storage when it first opens (key -> stored text). By default that of a
   * program that has run its version before (`ranBefore`), so no update is reported at start.
   */
  storage?: Record<string, string>;
  /** Runs in every frame of the page before its own scripts (for example to watch the page). */
  initScript?: () => void;
}

/** The local storage of a program that has already run version 0.1.9 in this profile. */
export const ranBefore: Record<string, string> = { "norvane.desktop.last-seen-version.v1": '"0.1.9"' };

export interface OpenedPage {
  page: Page;
  context: BrowserContext;
  bridge: FakeBridge | null;
  /** Console errors and uncaught exceptions of the page. */
  problems: string[];
}

export interface Harness {
  app: FakeWebApp;
  pageOrigin: string;
  open(options?: OpenOptions): Promise<OpenedPage>;
  /** Saves a screenshot of the whole window as <name>.png in the screenshot folder. */
  shot(page: Page, name: string): Promise<string>;
  close(): Promise<void>;
}

/**
 * Starts the page server, the fake web application and Chromium. A missing Chromium fails: page
 * tests are never skipped for want of a browser (scripts/setup installs Debian's chromium).
 */
export async function startHarness(): Promise<Harness> {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup (Debian package chromium)`);
  const dist = pageDist();
  const app = await startFakeWebApp();
  const pageServer = await startPageServer(dist);
  const hostRules = [new URL(WEB_APP_ORIGIN).host, new URL(PUBLIC_ORIGIN).host]
    .map((host) => `MAP ${host} 127.0.0.1:${app.port}`)
    .join(", ");
  let browser: Browser;
  try {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      // Playwright gives every launch a fresh profile folder (--user-data-dir) of its own.
      args: [...CHROMIUM_FLAGS, `--host-resolver-rules=${hostRules}`],
    });
  } catch (failure) {
    await app.close();
    pageServer.server.close();
    throw failure;
  }
  const contexts: BrowserContext[] = [];

  return {
    app,
    pageOrigin: pageServer.origin,
    async open(options: OpenOptions = {}) {
      const context = await browser.newContext({
        viewport: VIEWPORT,
        locale: "fr-FR",
        timezoneId: "Europe/Paris",
      });
      contexts.push(context);
      await context.clock.install({ time: options.time ?? FIXED_TIME });
      const page = await context.newPage();
      const problems: string[] = [];
      page.on("pageerror", (error) => problems.push(`exception: ${error.message}`));
      page.on("console", (message) => {
        if (message.type() === "error") problems.push(`console: ${message.text()}`);
      });
      await context.addInitScript(
        ([origin, entries]) => {
          // Once per profile, in the page's own top frame: a reload keeps what the page stored.
          if (window !== window.top || location.origin !== origin || localStorage.getItem("harness.seeded")) return;
          localStorage.setItem("harness.seeded", "1");
          for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
        },
        [pageServer.origin, options.storage ?? ranBefore] as const,
      );
      if (options.initScript) await context.addInitScript(options.initScript);
      const bridge = options.bridge === undefined ? new FakeBridge(programDefaults()) : options.bridge;
      if (bridge) await bridge.attach(page, pageServer.origin);
      // Not "load": that waits for the framed application too, which a test may hold back.
      await page.goto(`${pageServer.origin}/index.html${options.query ?? ""}`, { waitUntil: "domcontentloaded" });
      if (options.waitForRoot !== false) await page.locator(".pwa-root").waitFor();
      return { page, context, bridge, problems };
    },
    async shot(page, name) {
      const path = join(screenshotDir(), `${name}.png`);
      await page.screenshot({ path });
      return path;
    },
    async close() {
      for (const context of contexts) await context.close().catch(() => {});
      await browser.close();
      await app.close();
      await new Promise((done) => pageServer.server.close(done));
    },
  };
}

/**
 * Stops the page's clock from flowing with real time (a loaded machine would slip time between two
 * steps); step it with `page.clock.runFor`, and `page.clock.resume()` before waiting on anything that
 * needs the page to run on. The clock is stopped 1 s ahead of the page's "now" (it cannot be set
 * back, and it keeps flowing until the call lands), so timers due within that second fire.
 */
export async function holdClock(page: Page): Promise<void> {
  // On a loaded machine more than that second can pass before the call lands, and the clock refuses
  // to be set back: read the page's time again and retry.
  for (let attempt = 1; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1000);
      return;
    } catch (error) {
      if (attempt >= 20 || !String(error).includes("Cannot fast-forward to the past")) throw error;
    }
  }
}

export const sampleSession = { user_email: "jeanne.martin@kvt.fr", display_name: "Jeanne Martin", device_registered: true };

export const sampleConfig = {
  api_base_url: "https://api.norvane.test",
  web_base_url: "https://app.norvane.test",
  sync_root: "/home/jeanne/Norvane Drive",
  machine_id: "4b9d3c1e-7f0a-4d2b-9c55-0e1f2a3b4c5d",
  device_name: "poste-jeanne",
  selected_space_ids: ["11111111-1111-1111-1111-111111111111"],
  poll_interval_secs: 30,
  debounce_ms: 2000,
};

export const idleStatus = { state: "idle", pending_uploads: 0, pending_downloads: 0, conflicts: 0, errors: 0, last_sync_at: null };

export const samplePreferences = {
  notifications: { vorta: true, mail: true, todo: true, drive: true },
  do_not_disturb: { enabled: false, schedule_enabled: false, start_minutes: 1320, end_minutes: 480 },
  launch_at_login: false,
  sync_paused: false,
  poll_interval_secs: 60,
};

/**
 * What a freshly started program answers to the calls every page makes: a configuration, no saved
 * session, an idle Drive, the default preferences and an empty notification list; the shell
 * operations succeed. Tests replace any of them with `bridge.reply`/`handle`/`refuse`.
 */
export function programDefaults(): Record<string, (args: Record<string, unknown>) => unknown> {
  return {
    get_config: () => structuredClone(sampleConfig),
    get_saved_session: () => null,
    sync_status: () => ({ ...idleStatus }),
    get_preferences: () => structuredClone(samplePreferences),
    set_preferences: (args) => args.preferences,
    list_notifications: () => ({ items: [], unread_count: 0, do_not_disturb_active: false }),
    mark_notifications_read: () => 0,
    clear_notifications: () => null,
    notify: (args) => {
      const request = args.request as { module: string; title: string; body: string };
      return { id: "n-1", ...request, created_at: Math.floor(FIXED_TIME.getTime() / 1000), read: false, delivered_natively: true };
    },
    reset_pwa_session: () => null,
    logout: () => null,
    "plugin:notification|is_permission_granted": () => true,
    "plugin:notification|request_permission": () => "granted",
    "plugin:autostart|enable": () => null,
    "plugin:autostart|disable": () => null,
    "plugin:autostart|is_enabled": () => false,
    "plugin:opener|open_url": () => null,
    // The update flow's start-up steps: the running version, then a silent check that finds nothing.
    "plugin:app|version": () => "0.1.9",
    "plugin:updater|check": () => null,
  };
}

export { FakeBridge, UPDATE_STEP_COMMANDS };
