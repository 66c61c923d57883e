// The page shell in headless Chromium: the framed application, its loading and failed states, the
// side panel, the program's events and the framed application's messages.

import type { Frame, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge, holdClock, programDefaults, sampleSession, startHarness, UPDATE_STEP_COMMANDS, WEB_APP_ORIGIN, type Harness } from "./harness";

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.close();
});

beforeEach(async () => {
  await harness.app.setMode("up");
  harness.app.requests.length = 0;
});

const opened: Array<{ problems: string[]; bridge: FakeBridge | null }> = [];
afterEach(() => {
  // A refused or unknown call, a policy violation or an uncaught exception is a fault of the page
  // (the opener's refusal of a test is announced by the test itself).
  for (const { problems, bridge } of opened.splice(0)) {
    expect(problems.filter((text) => !text.includes("Failed to load resource"))).toEqual([]);
    expect(bridge?.unhandled ?? []).toEqual([]);
  }
});

/** Opens the page; with a bridge, waits until the page has made its subscriptions (the last of each chain). */
async function open(options: Parameters<Harness["open"]>[0] = {}, subscribed = true) {
  const result = await harness.open(options);
  opened.push(result);
  if (result.bridge && subscribed) {
    await result.bridge.listening("norvane://frame-load-failed");
    await result.bridge.listening("norvane://reset-pwa-session-requested");
  }
  return result;
}

const frameOf = (page: Page): Frame => {
  const frame = page.frames().find((f) => f.url().startsWith(WEB_APP_ORIGIN));
  if (!frame) throw new Error(`no frame of ${WEB_APP_ORIGIN}: ${page.frames().map((f) => f.url()).join(", ")}`);
  return frame;
};

/** Waits until the application shows in the frame, with neither the loading state nor the card over it. */
const appReady = async (page: Page) => {
  await page.locator(".pwa-loading").waitFor({ state: "detached" });
  await page.locator(".pwa-failed").waitFor({ state: "detached" });
  await expect.poll(() => page.frames().some((f) => f.url().startsWith(WEB_APP_ORIGIN))).toBe(true);
  await frameOf(page).locator("#path").waitFor();
};

describe("frame and start-up", () => {
  it("frames the web application, asks for the configuration then the saved session, and hides the loading state once it loads", async () => {
    await harness.app.setMode("slow");
    const { page, bridge } = await open();
    await expect(page.getByText("Chargement de Norvane…", { exact: true }).isVisible()).resolves.toBe(true);
    await harness.shot(page, "shell-loading");
    harness.app.releaseHeld();
    await appReady(page);
    expect(await page.locator("iframe.pwa-root-frame").getAttribute("src")).toBe(`${WEB_APP_ORIGIN}/`);
    expect(await page.locator("iframe.pwa-root-frame").getAttribute("title")).toBe("Norvane");
    // the update steps' own calls run on their timers and may land anywhere in between
    const startCalls = bridge!.calls.map((c) => c.cmd).filter((cmd) => !UPDATE_STEP_COMMANDS.has(cmd));
    expect(startCalls.slice(0, 2)).toEqual(["get_config", "get_saved_session"]);
    await harness.shot(page, "shell-ready");
  });

  it("a module window frames its route with desktopWindow=1, works without the events it may not listen to, and shows its failed card on the program's word", async () => {
    // As the program grants it: its own frame's failure, and no other event.
    const bridge = new FakeBridge(programDefaults()).refuseListen((event) =>
      event === "norvane://frame-load-failed" ? null : "Command plugin:event|listen not allowed by ACL",
    );
    const { page, problems } = await open({ query: "?pwaPath=/emails&desktopWindow=1", bridge }, false);
    await appReady(page);
    expect(harness.app.requests).toContain("/emails?desktopWindow=1");
    await bridge.listening("norvane://frame-load-failed");
    expect(bridge.listened).toEqual(["norvane://frame-load-failed"]);
    // The refusal is written to the console as a warning, not raised.
    expect(problems).toEqual([]);

    await bridge.emit("norvane://frame-load-failed", { url: `${WEB_APP_ORIGIN}/emails?desktopWindow=1`, reason: "Connection refused" });
    await page.getByRole("region", { name: "Norvane inaccessible" }).waitFor();
  });
});

describe("failed load", () => {
  it("a frame that does not load within 120 s ends on the failed card, which polls the local Drive every 10 s and clears on Réessayer once the application is back", async () => {
    await harness.app.setMode("slow");
    const bridge = new FakeBridge(programDefaults()).reply("sync_status", {
      state: "syncing", pending_uploads: 3, pending_downloads: 1, conflicts: 0, errors: 0, last_sync_at: null,
    });
    const { page } = await open({ bridge });
    // The page's clock is held still from here (the watch started a moment earlier, a few seconds
    // at most on a loaded machine), so no real time slips into the steps below.
    await holdClock(page);
    await page.clock.runFor(114_000);
    expect(await page.locator(".pwa-failed").count()).toBe(0);
    await page.clock.runFor(5_001);
    const card = page.getByRole("region", { name: "Norvane inaccessible" });
    await card.waitFor();
    await page.clock.resume();
    await expect(card.getByRole("heading").textContent()).resolves.toBe("Impossible d'afficher Norvane");
    await card.getByText("Norvane web est indisponible. Drive garde 3 envoi(s) et 1 réception(s) en attente.").waitFor();
    const summary = page.locator('[aria-label="État Drive hors ligne"]');
    expect(await summary.locator("dt").allTextContents()).toEqual(["À envoyer", "À recevoir", "Conflits", "Erreurs"]);
    expect(await summary.locator("dd").allTextContents()).toEqual(["3", "1", "0", "0"]);
    await harness.shot(page, "shell-failed");

    const polls = bridge.callsOf("sync_status").length;
    await page.clock.fastForward(10_000);
    await expect.poll(() => bridge.callsOf("sync_status").length).toBe(polls + 1);

    // Still down: the retry shows the loading state again, without the summary.
    await card.getByRole("button", { name: "Réessayer" }).click();
    await page.getByText("Chargement de Norvane…").waitFor();
    expect(await page.locator(".pwa-failed").count()).toBe(0);
    await page.clock.fastForward(121_000);
    await card.waitFor();

    await harness.app.setMode("up");
    await card.getByRole("button", { name: "Réessayer" }).click();
    await appReady(page);
    expect(await page.locator(".pwa-failed").count()).toBe(0);
    const settled = bridge.callsOf("sync_status").length;
    await page.clock.fastForward(30_000);
    expect(bridge.callsOf("sync_status").length).toBe(settled);
  });

  it("a failed status read shows the first diagnosis and no summary; a late load removes the card", async () => {
    await harness.app.setMode("slow");
    const bridge = new FakeBridge(programDefaults()).refuse("sync_status", "erreur SQLite: database is locked");
    const { page } = await open({ bridge });
    await page.clock.fastForward(120_500);
    await page
      .getByText("Norvane web ne répond pas. Le diagnostic Drive local reste disponible en attendant le retour réseau.")
      .waitFor();
    expect(await page.locator('[aria-label="État Drive hors ligne"]').count()).toBe(0);
    harness.app.releaseHeld();
    await appReady(page);
    expect(await page.locator(".pwa-failed").count()).toBe(0);
  });

  it("the program's word that the frame could not load shows the failed card at once; Diagnostic Drive opens the Drive screens", async () => {
    await harness.app.setMode("down");
    const { page, bridge } = await open();
    await bridge!.emit("norvane://frame-load-failed", { url: `${WEB_APP_ORIGIN}/`, reason: "Connection refused" });
    const card = page.getByRole("region", { name: "Norvane inaccessible" });
    await card.waitFor();
    await card.getByText("Norvane web ne répond pas. Le Drive local reste consultable et la synchronisation reprendra dès que possible.").waitFor();
    await card.getByRole("button", { name: "Diagnostic Drive" }).click();
    const panel = page.getByRole("dialog", { name: "Drive" });
    await panel.waitFor();
    await harness.shot(page, "shell-failed-diagnostic");
    await panel.getByRole("button", { name: "Fermer le panneau" }).click();

    // A word about another origin changes nothing; the retry reloads once the application is back.
    await harness.app.setMode("up");
    await card.getByRole("button", { name: "Réessayer" }).click();
    await appReady(page);
    await bridge!.emit("norvane://frame-load-failed", { url: "https://autre.example/", reason: "Connection refused" });
    await page.waitForTimeout(200);
    expect(await page.locator(".pwa-failed").count()).toBe(0);
  });

  it("Ouvrir dans le navigateur opens the application's start page; a refusal shows in the error line", async () => {
    await harness.app.setMode("down");
    const { page, bridge } = await open();
    await bridge!.emit("norvane://frame-load-failed", { url: `${WEB_APP_ORIGIN}/`, reason: "Connection refused" });
    const card = page.getByRole("region", { name: "Norvane inaccessible" });
    await card.getByRole("button", { name: "Ouvrir dans le navigateur" }).click();
    await expect.poll(() => bridge!.callsOf("plugin:opener|open_url")).toEqual([{ url: `${WEB_APP_ORIGIN}/` }]);
    expect(await page.locator(".pwa-root-error").count()).toBe(0);
    bridge!.refuse("plugin:opener|open_url", "Ouverture impossible : aucun navigateur");
    await card.getByRole("button", { name: "Ouvrir dans le navigateur" }).click();
    await expect(page.getByRole("alert").textContent()).resolves.toBe("Ouverture impossible : aucun navigateur");
  });
});

describe("side panel and events", () => {
  it("opens on norvane://navigate, follows the route, ignores other payloads, and closes on the backdrop, Escape and ✕", async () => {
    const { page, bridge } = await open();
    await appReady(page);
    // The four in their order; the frame's failure in a subscription of its own.
    expect(bridge!.listened.filter((event) => event !== "norvane://frame-load-failed")).toEqual([
      "norvane://navigate",
      "norvane://reload",
      "norvane://open-quillo",
      "norvane://reset-pwa-session-requested",
    ]);
    expect(bridge!.listened.filter((event) => event === "norvane://frame-load-failed")).toHaveLength(1);
    await bridge!.emit("norvane://navigate", "settings");
    await bridge!.emit("norvane://navigate", 3);
    expect(await page.getByRole("dialog").count()).toBe(0);

    await bridge!.emit("norvane://navigate", "drive");
    await page.getByRole("dialog", { name: "Drive" }).waitFor();
    await harness.shot(page, "shell-panel-drive");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });

    await bridge!.emit("norvane://navigate", "preferences");
    await page.getByRole("dialog", { name: "Préférences" }).waitFor();
    await bridge!.emit("norvane://navigate", "notifications");
    await page.getByRole("dialog", { name: "Notifications" }).waitFor();
    await page.locator(".pwa-panel-backdrop").click({ position: { x: 40, y: 300 } });
    await page.getByRole("dialog").waitFor({ state: "detached" });

    await bridge!.emit("norvane://navigate", "drive");
    await page.getByRole("button", { name: "Fermer le panneau" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
  });

  it("a saved session with a folder opens the spaces screen in the Drive panel", async () => {
    const bridge = new FakeBridge(programDefaults()).reply("get_saved_session", sampleSession).reply("list_spaces_real", []).reply("select_spaces", []);
    const { page } = await open({ bridge });
    await appReady(page);
    await bridge.emit("norvane://navigate", "drive");
    await page.getByRole("dialog", { name: "Drive" }).waitFor();
    await expect.poll(() => bridge.callsOf("list_spaces_real").length).toBeGreaterThan(0);
  });

  it("the session reset shows its failure in the error line; norvane://reload clears it and loads the application anew", async () => {
    const { page, bridge } = await open();
    await appReady(page);
    bridge!.refuse("reset_pwa_session", "Réinitialisation de session impossible: données verrouillées");
    await bridge!.emit("norvane://reset-pwa-session-requested");
    const line = page.locator(".pwa-root-error");
    await expect(line.textContent()).resolves.toBe("Réinitialisation de session impossible: données verrouillées");
    await harness.shot(page, "shell-error-line");
    const loads = harness.app.requests.length;
    await bridge!.emit("norvane://reload");
    await line.waitFor({ state: "detached" });
    await appReady(page);
    expect(harness.app.requests.length).toBe(loads + 1);
  });
});

describe("framed application messages", () => {
  const request = (extra: Record<string, unknown>) => ({ type: "norvane-desktop-native-notification", ...extra });

  it("forwards the frame's notification requests with the module, title and body rules", async () => {
    const { page, bridge } = await open();
    await appReady(page);
    const frame = frameOf(page);
    await frame.evaluate((data) => (window as any).requestToParent(data), request({ module: "mail", title: 42 }));
    await frame.evaluate((data) => (window as any).requestToParent(data), request({ module: "Mail", title: "", body: "Trois messages" }));
    await frame.evaluate((data) => (window as any).requestToParent(data), { type: "autre", title: "x" });
    await expect.poll(() => bridge!.callsOf("notify")).toEqual([
      { request: { module: "mail", title: "42", body: "" } },
      { request: { module: "system", title: "Norvane", body: "Trois messages" } },
    ]);
    // The permission step ran before each request.
    expect(bridge!.callsOf("plugin:notification|is_permission_granted").length).toBe(2);
  });

  it("ignores requests from the page itself, from another window and from a frame nested in the application", async () => {
    const { page, bridge } = await open();
    await appReady(page);
    const frame = frameOf(page);
    await page.evaluate((data) => window.postMessage(data, "*"), request({ title: "de la page" }));
    await frame.evaluate(() => (window as any).addNestedFrame());
    const nested = frame.childFrames()[0];
    await nested.evaluate((data) => (window as any).requestToTop(data), request({ title: "du cadre imbriqué" }));
    const popupPromise = page.waitForEvent("popup");
    await page.evaluate((url) => void window.open(url), `${WEB_APP_ORIGIN}/fenetre`);
    const popup = await popupPromise;
    await popup.locator("#path").waitFor();
    await popup.evaluate((data) => window.opener.postMessage(data, "*"), request({ title: "d'une autre fenêtre" }));
    // The frame's own request comes last: once it is forwarded, the others had their chance.
    await frame.evaluate((data) => (window as any).requestToParent(data), request({ title: "du cadre" }));
    await expect.poll(() => bridge!.callsOf("notify").length).toBe(1);
    await page.waitForTimeout(200);
    expect(bridge!.callsOf("notify")).toEqual([{ request: { module: "system", title: "du cadre", body: "" } }]);
    await popup.close();
  });

  it("posts norvane-desktop-open-quillo to the frame at its origin, and to no other origin after it navigated away", async () => {
    const { page, bridge } = await open();
    await appReady(page);
    await bridge!.emit("norvane://open-quillo");
    const frame = frameOf(page);
    await expect
      .poll(() => frame.evaluate(() => (window as any).__received))
      .toEqual([{ origin: harness.pageOrigin, data: { type: "norvane-desktop-open-quillo" }, fromParent: true }]);

    // The frame goes to the platform's public site (the policy's other origin).
    await frame.evaluate(() => void (location.href = "http://public.norvane.test/ailleurs"));
    const moved = await (async () => {
      for (;;) {
        const f = page.frames().find((candidate) => candidate.url().startsWith("http://public.norvane.test"));
        if (f) {
          await f.locator("#path").waitFor();
          return f;
        }
        await page.waitForTimeout(50);
      }
    })();
    await bridge!.emit("norvane://open-quillo");
    await moved.evaluate((data) => (window as any).requestToParent(data), request({ title: "du site public" }));
    await page.waitForTimeout(300);
    expect(await moved.evaluate(() => (window as any).__received)).toEqual([]);
    expect(bridge!.callsOf("notify")).toEqual([]);
    // Chromium may report the undelivered message in the console: that is the expected outcome.
    const { problems } = opened[opened.length - 1];
    const kept = problems.filter((text) => !text.includes("does not match the recipient window's origin"));
    problems.splice(0, problems.length, ...kept);
  });
});
