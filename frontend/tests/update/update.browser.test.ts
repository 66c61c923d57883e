import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { FakeBridge, holdClock, programDefaults, ranBefore, startHarness, type Harness } from "../browser/harness";

// The update flow in the page, against a fake updater: the start-up steps, the banner's states
// and the preferences panel's check. Screenshots: update-*.png in the screenshot folder.

const DOWNLOAD = "norvane://updater-download";
const PENDING = "norvane.desktop.pending-update.v1";
const READ_ONLY =
  "Norvane Desktop est installé dans un dossier que vous ne pouvez pas modifier (/usr/bin) : mettez-le à jour avec le gestionnaire de paquets de votre système.";

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

/** Records the page's alert and confirmation boxes; confirmations get `accept`. */
function answerDialogs(page: Page, accept: boolean): string[] {
  const seen: string[] = [];
  page.on("dialog", (dialog) => {
    seen.push(`${dialog.type()}: ${dialog.message()}`);
    void (dialog.type() === "confirm" && !accept ? dialog.dismiss() : dialog.accept());
  });
  return seen;
}

const banner = (page: Page) => page.locator(".update-banner");
const storedPending = (page: Page) => page.evaluate((key) => localStorage.getItem(key), PENDING);

it("first start: the installed version is reported and notified, and no check follows", async () => {
  const bridge = new FakeBridge(programDefaults());
  const { page, problems } = await harness.open({ bridge, storage: {} });
  await banner(page).getByText("Norvane Desktop 0.1.9 est installé et prêt.").waitFor();
  expect(await banner(page).locator("strong").textContent()).toBe("Mise à jour terminée");
  await expect.poll(() => bridge.callsOf("notify")).toEqual([
    { request: { module: "system", title: "Norvane Desktop mise à jour", body: "Norvane Desktop 0.1.9 est installé et prêt." } },
  ]);
  await harness.shot(page, "update-completed-first-start");
  await page.clock.fastForward(10_000);
  expect(bridge.callsOf("plugin:updater|check")).toEqual([]);
  await page.clock.fastForward(11_000);
  await banner(page).waitFor({ state: "detached" });
  expect(problems).toEqual([]);
  expect(bridge.unhandled).toEqual([]);
});

it("the silent check finds 0.2.0: consent, progress, then the restart", async () => {
  let release!: () => void;
  const held = new Promise<void>((done) => (release = done));
  const bridge = new FakeBridge(programDefaults())
    .reply("plugin:updater|check", { version: "0.2.0", currentVersion: "0.1.9", notes: null, date: null })
    .handle("plugin:updater|download_and_install", async () => {
      await bridge.emit(DOWNLOAD, { event: "Started", contentLength: 4000 });
      await bridge.emit(DOWNLOAD, { event: "Progress", chunkLength: 2000 });
      await held;
      await bridge.emit(DOWNLOAD, { event: "Progress", chunkLength: 2000 });
      await bridge.emit(DOWNLOAD, { event: "Finished" });
      return null;
    })
    .reply("plugin:process|restart", null);
  const { page, problems } = await harness.open({ bridge, storage: ranBefore });
  const dialogs = answerDialogs(page, true);
  await holdClock(page);
  await page.clock.runFor(3_100);
  await page.clock.resume();
  const progress = banner(page).getByRole("progressbar", { name: "Progression de la mise à jour" });
  await banner(page).getByText("Téléchargement de la mise à jour 0.2.0 : 50 %").waitFor();
  expect(await progress.getAttribute("value")).toBe("50");
  expect(await banner(page).getAttribute("role")).toBe("status");
  expect(JSON.parse((await storedPending(page))!)).toEqual({ version: "0.2.0", state: "downloading" });
  await harness.shot(page, "update-downloading");
  release();
  await banner(page).getByText("Mise à jour 0.2.0 installée. Redémarrage de Norvane Desktop…").waitFor();
  expect(await banner(page).locator("strong").textContent()).toBe("Mise à jour installée");
  await expect.poll(() => bridge.callsOf("plugin:process|restart").length).toBe(1);
  expect(JSON.parse((await storedPending(page))!)).toEqual({ version: "0.2.0", state: "restarting" });
  expect(bridge.callsOf("plugin:updater|download_and_install")).toEqual([{ version: "0.2.0" }]);
  expect(dialogs).toEqual(["confirm: Une mise à jour Norvane Desktop 0.2.0 est disponible. Installer maintenant ?"]);
  await harness.shot(page, "update-restarting");
  expect(problems).toEqual([]);
  expect(bridge.unhandled).toEqual([]);
});

/** Records (page clock) when the update banner first appears: `window.bannerShownAt`. */
function recordBannerShown(): void {
  const seen = new MutationObserver(() => {
    if (!document.querySelector(".update-banner")) return;
    (window as unknown as { bannerShownAt: number }).bannerShownAt = Date.now();
    seen.disconnect();
  });
  document.addEventListener("DOMContentLoaded", () => seen.observe(document.body, { childList: true, subtree: true }));
}

it("the start after the restart reports the update, and the banner hides after 20 s", async () => {
  const bridge = new FakeBridge(programDefaults()).reply("plugin:app|version", "0.2.0");
  const { page } = await harness.open({
    bridge,
    storage: { ...ranBefore, [PENDING]: '{"version":"0.2.0","state":"restarting"}' },
    initScript: recordBannerShown,
  });
  const text = "Norvane Desktop a été mise à jour avec succès vers la version 0.2.0.";
  await banner(page).getByText(text).waitFor();
  await expect.poll(() => bridge.callsOf("notify").map((c) => (c.request as { body: string }).body)).toEqual([text]);
  expect(await storedPending(page)).toBeNull();
  await harness.shot(page, "update-completed");
  // Timed from the banner's appearance on the page's own clock, so a slow machine cannot
  // eat into the 20 s: hold the clock, let the page arm its timer, then step to just
  // before and just after the 20 s.
  await holdClock(page);
  await page.clock.runFor(100);
  const [shownAt, now] = await page.evaluate(() => [(window as unknown as { bannerShownAt: number }).bannerShownAt, Date.now()]);
  expect(now - shownAt).toBeLessThan(19_500);
  await page.clock.runFor(shownAt + 19_500 - now);
  expect(await banner(page).count()).toBe(1);
  await page.clock.runFor(now + 20_200 - (shownAt + 19_500));
  await page.clock.resume();
  await banner(page).waitFor({ state: "detached" });
  expect(bridge.callsOf("plugin:updater|check")).toEqual([]);
});

it("a declined update keeps its banner until the user closes it", async () => {
  const bridge = new FakeBridge(programDefaults()).reply("plugin:updater|check", { version: "0.2.0" });
  const { page } = await harness.open({ bridge, storage: ranBefore });
  const dialogs = answerDialogs(page, false);
  await banner(page).getByText("La mise à jour 0.2.0 est disponible.").waitFor();
  await expect.poll(() => dialogs.length).toBe(1);
  await page.clock.fastForward(60_000);
  expect(await banner(page).count()).toBe(1);
  await harness.shot(page, "update-available");
  await page.getByRole("button", { name: "Masquer l’état de mise à jour" }).click();
  await banner(page).waitFor({ state: "detached" });
  expect(bridge.callsOf("plugin:updater|download_and_install")).toEqual([]);
  expect(await storedPending(page)).toBeNull();
});

it("the preferences panel's check: up to date, then an installation the user cannot replace", async () => {
  const bridge = new FakeBridge(programDefaults());
  const { page, problems } = await harness.open({ bridge, storage: ranBefore });
  const dialogs = answerDialogs(page, true);
  await bridge.listening("norvane://navigate");
  await bridge.emit("norvane://navigate", "preferences");
  const panel = page.getByRole("dialog", { name: "Préférences" });
  const button = panel.getByRole("button", { name: "Rechercher une mise à jour" });
  await button.click();
  await banner(page).getByText("Norvane Desktop 0.1.9 est à jour.").waitFor();
  await panel.getByText("Norvane Desktop est déjà à jour.").waitFor();
  await harness.shot(page, "update-up-to-date");
  await page.clock.fastForward(8_100);
  await banner(page).waitFor({ state: "detached" });

  bridge
    .reply("plugin:updater|check", { version: "0.2.0" })
    .refuse("plugin:updater|download_and_install", READ_ONLY);
  await button.click();
  const alert = page.getByRole("alert").filter({ hasText: "Mise à jour impossible" });
  await alert.getByText(`Mise à jour impossible : ${READ_ONLY}`).waitFor();
  await panel.getByText(`Erreur de mise à jour : ${READ_ONLY}`).waitFor();
  expect(await alert.locator(".update-banner-icon").textContent()).toBe("!");
  expect(dialogs.at(-1)).toBe(`alert: Recherche de mise à jour impossible : ${READ_ONLY}`);
  expect(await storedPending(page)).toBeNull();
  await harness.shot(page, "update-error");
  expect(problems).toEqual([]);
});

it("a module window runs no update step", async () => {
  const bridge = new FakeBridge(programDefaults()).refuseListen(() => "Command plugin:event|listen not allowed by ACL");
  const { page } = await harness.open({ bridge, storage: {}, query: "?pwaPath=/emails&desktopWindow=1" });
  await page.clock.fastForward(5_000);
  expect(bridge.calls.filter((c) => c.cmd.startsWith("plugin:app") || c.cmd.startsWith("plugin:updater"))).toEqual([]);
  expect(await banner(page).count()).toBe(0);
});
