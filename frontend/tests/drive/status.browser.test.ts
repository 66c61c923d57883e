// Status and settings screens in headless Chromium: what a cycle looks like, the polling cadence
// on the page's own clock, the buttons, and sign-out.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { holdClock } from "../browser/harness";
import { deferred, goToStatus, idlePull, idlePush, sampleConfig, signedInBridge, useDriveHarness } from "./driveBrowser";

const drive = useDriveHarness();

const runningPull = {
  ...idlePull, running: true, phase: "downloading", current_space: "KVT — Documents généraux",
  total_files: 3, processed_files: 2, current_file: "kvt-general/Rapports/bilan 2024.pdf",
};
const donePush = {
  ...idlePush, phase: "done", scanned_files: 40, uploaded_files: 2, noop_files: 37, conflict_files: 1, pending_ops: 4,
  last_error: "[KVT] upload-intent refusé : fichier verrouillé",
};
const ts = Math.floor(new Date("2025-03-14T10:29:07+01:00").getTime() / 1000);
const logs = [
  { ts, level: "info", scope: "pull", message: "Réception : 2 fichier(s) téléchargé(s)" },
  { ts: ts - 60, level: "warn", scope: "push", message: "[KVT] nouvel essai planifié" },
  { ts: 0, level: "error", scope: "pull", message: "[Templates] API Drive inaccessible: délai dépassé" },
];

/**
 * Steps the held clock 100 ms at a time until a status pass starts, so the test knows where the
 * polling interval begins; answers the number of passes then.
 */
async function stepToNextPass(page: Page, passes: () => number): Promise<number> {
  const seen = passes();
  for (let step = 0; step < 70 && passes() === seen; step++) {
    await page.clock.runFor(100);
    await page.waitForTimeout(100);
  }
  expect(passes()).toBe(seen + 1);
  return passes();
}

describe("status", () => {
  it("shows a running pull, a finished push, the counters, the folder and the newest log entries", async () => {
    const bridge = signedInBridge()
      .reply("pull_progress", runningPull)
      .reply("push_progress", donePush)
      .reply("sync_status", { state: "idle", pending_uploads: 4, pending_downloads: 1, conflicts: 1, errors: 0, last_sync_at: ts })
      .reply("get_sync_logs", logs);
    const { page, panel } = await drive.openDrive(bridge);
    await goToStatus(panel);
    const state = panel.locator("p.sync-state");
    await expect.poll(() => state.textContent()).toBe("Synchronisation…");
    expect(await state.getAttribute("class")).toBe("sync-state sync-syncing");
    await expect.poll(() => panel.locator(".pull-progress p").allTextContents()).toEqual([
      "Réception : Téléchargement… — KVT — Documents généraux (2/3 — 67 %)",
      "kvt-general/Rapports/bilan 2024.pdf",
    ]);
    expect(await panel.locator(".push-progress > *").allTextContents()).toEqual([
      "Envoi : Terminé ✓",
      "2 envoyé(s), 37 déjà connu(s), 1 conflit(s) — 4 en attente",
      "[KVT] upload-intent refusé : fichier verrouillé",
    ]);
    expect(await panel.locator("dl.stats dd").allTextContents()).toEqual(["4", "1", "1", "0"]);
    expect(await panel.getByText("Dossier :").textContent()).toBe(`Dossier : ${sampleConfig.sync_root}`);
    const list = panel.getByRole("list", { name: "Derniers événements de synchronisation" });
    await expect.poll(() => list.locator(".sync-log-meta").allTextContents()).toEqual([
      "14/03/2025 10:29:07 · Info · pull",
      "14/03/2025 10:28:07 · Alerte · push",
      "— · Erreur · pull",
    ]);
    expect(await list.locator("li").evaluateAll((items) => items.map((li) => li.className))).toEqual([
      "sync-log sync-log-info", "sync-log sync-log-warn", "sync-log sync-log-error",
    ]);
    expect(await panel.getByRole("button", { name: "Synchronisation…" }).isDisabled()).toBe(true);
    expect(await panel.getByRole("button", { name: "Envoyer les modifications" }).isDisabled()).toBe(true);
    expect(bridge.callsOf("get_sync_logs").every((args) => args.limit === 6)).toBe(true);
    await drive.shot(page, "drive-status-running");

    // The cycle ends: the idle state, the pull's counts, the buttons back.
    bridge
      .reply("pull_progress", { ...idlePull, phase: "done", downloaded_files: 3, skipped_files: 5, failed_files: 1, total_files: 9, processed_files: 9 })
      .reply("push_progress", { ...donePush, last_error: null, conflict_files: 0, pending_ops: 0 });
    await expect.poll(() => state.textContent(), { timeout: 5000 }).toBe("Synchronisé ✓");
    expect(await panel.locator(".pull-progress p").allTextContents()).toEqual([
      "Réception : Terminé ✓ (9/9 — 100 %)",
      "3 téléchargé(s), 5 déjà à jour, 1 échec(s)",
    ]);
    expect(await panel.getByRole("button", { name: "Synchroniser maintenant" }).isDisabled()).toBe(false);
    await drive.shot(page, "drive-status-idle");
  });

  it("polls every 5 s while idle and every second while a cycle runs; a pass still waiting is never joined by another", async () => {
    const bridge = signedInBridge();
    const { page, panel } = await drive.openDrive(bridge);
    await goToStatus(panel);
    await panel.locator("p.sync-state").waitFor();
    await holdClock(page);
    const passes = () => bridge.callsOf("sync_status").length;
    const settle = () => page.waitForTimeout(100);
    await settle();
    const start = await stepToNextPass(page, passes);
    await page.clock.runFor(4_700);
    await settle();
    expect(passes()).toBe(start);
    await page.clock.runFor(400);
    await settle();
    expect(passes()).toBe(start + 1);

    bridge.reply("pull_progress", runningPull);
    await page.clock.runFor(5_000);
    // The pass that saw the pull running is followed at once by a fresh one, then one per second.
    await expect.poll(passes).toBe(start + 3);
    await page.clock.runFor(1_000);
    await expect.poll(passes).toBe(start + 4);
    await page.clock.runFor(1_000);
    await expect.poll(passes).toBe(start + 5);
    await drive.shot(page, "drive-status-polling-busy");

    // A slow program: the answer of sync_status does not come; no new pass starts meanwhile.
    const slow = deferred();
    bridge.handle("sync_status", () => slow.promise);
    await page.clock.runFor(1_000);
    await expect.poll(passes).toBe(start + 6);
    await page.clock.runFor(5_000);
    await settle();
    expect(passes()).toBe(start + 6);
    bridge.reply("sync_status", { state: "idle", pending_uploads: 0, pending_downloads: 0, conflicts: 0, errors: 0, last_sync_at: null });
    slow.resolve({ state: "idle", pending_uploads: 0, pending_downloads: 0, conflicts: 0, errors: 0, last_sync_at: null });
    await page.clock.runFor(1_000);
    await expect.poll(passes).toBe(start + 7);

    // Back to idle: 5 s again.
    bridge.reply("pull_progress", { ...runningPull, running: false, phase: "done" });
    await page.clock.runFor(1_000);
    await expect.poll(passes).toBe(start + 9);
    await page.clock.runFor(4_800);
    await settle();
    expect(passes()).toBe(start + 9);
    await page.clock.runFor(300);
    await expect.poll(passes).toBe(start + 10);
  });

  it("drops the answers of a pass that began before busy flipped, and those that land after the screen was left", async () => {
    const bridge = signedInBridge();
    const { page, panel } = await drive.openDrive(bridge);
    await goToStatus(panel);
    await panel.locator("p.sync-state").waitFor();
    await holdClock(page);

    // One pass: the pull answers running, the push's answer comes late and must not be shown.
    const latePush = deferred();
    bridge.reply("pull_progress", runningPull).handle("push_progress", () => latePush.promise);
    await page.clock.runFor(5_100);
    await expect.poll(() => panel.locator(".pull-progress").count()).toBe(1);
    const heldPushes = bridge.callsOf("push_progress").length;
    const nextPush = deferred();
    bridge.handle("push_progress", () => nextPush.promise);
    latePush.resolve(donePush);
    await expect.poll(() => bridge.callsOf("push_progress").length).toBe(heldPushes + 1);
    await page.waitForTimeout(200);
    expect(await panel.locator(".push-progress").count()).toBe(0);
    nextPush.resolve(idlePush);

    // Leaving the screen: a late answer is dropped, and the way back starts from an empty state.
    const lateStatus = deferred();
    bridge.handle("sync_status", () => lateStatus.promise);
    await page.clock.runFor(1_000);
    await expect.poll(() => bridge.callsOf("sync_status").length).toBeGreaterThan(0);
    await panel.getByRole("button", { name: "Paramètres" }).click();
    await panel.getByRole("heading", { name: "Paramètres" }).waitFor();
    lateStatus.resolve({ state: "error", pending_uploads: 9, pending_downloads: 9, conflicts: 9, errors: 9, last_sync_at: null });
    const calls = bridge.calls.length;
    await page.clock.runFor(10_000);
    await page.waitForTimeout(200);
    expect(bridge.calls.slice(calls).map((c) => c.cmd)).toEqual([]);

    const waitStatus = deferred();
    bridge.handle("sync_status", () => waitStatus.promise);
    await panel.getByRole("button", { name: "Retour" }).click();
    await panel.getByText("Lecture de l'état…", { exact: true }).waitFor();
    // The screen's effects run after a frame, on the paused clock too.
    await page.clock.runFor(200);
    await expect.poll(() => bridge.callsOf("sync_status").length).toBeGreaterThan(0);
    waitStatus.resolve({ state: "idle", pending_uploads: 0, pending_downloads: 0, conflicts: 0, errors: 0, last_sync_at: null });
    await expect.poll(() => panel.locator("dl.stats dd").allTextContents()).toEqual(["0", "0", "0", "0"]);
  });

  it("the buttons: a refused pull in the error box, export with its path, an empty log's refusal, clearing, and the expiry box's way back to sign-in", async () => {
    const bridge = signedInBridge().reply("get_sync_logs", logs);
    const { page, panel } = await drive.openDrive(bridge);
    await goToStatus(panel);
    await panel.locator(".sync-log").first().waitFor();

    bridge.refuse("run_pull_sync", "Synchronisation en pause");
    await panel.getByRole("button", { name: "Synchroniser maintenant" }).click();
    await expect.poll(() => panel.getByRole("alert").textContent()).toBe("Synchronisation en pause");

    const path = "/home/jeanne/.local/share/com.brennmoral.norvane-drive/logs/norvane-drive-sync-20250314-103000.log";
    bridge.reply("export_sync_logs", path);
    await panel.getByRole("button", { name: "Exporter le journal" }).click();
    const exported = panel.getByRole("status");
    await expect.poll(() => exported.textContent()).toBe(`Journal exporté : ${path}`);
    expect(await panel.getByRole("alert").count()).toBe(0);
    await drive.shot(page, "drive-status-exported");

    // A push that starts: error and path cleared, then the log read again (6 entries).
    const logReads = bridge.callsOf("get_sync_logs").length;
    await panel.getByRole("button", { name: "Envoyer les modifications" }).click();
    await exported.waitFor({ state: "detached" });
    await expect.poll(() => bridge.callsOf("get_sync_logs").length).toBeGreaterThan(logReads);
    expect(bridge.callsOf("run_push_sync")).toEqual([{}]);

    bridge.reply("clear_sync_logs", null).reply("get_sync_logs", []);
    await panel.getByRole("button", { name: "Vider" }).click();
    await panel.getByText("Aucun événement récent. Lancez une synchronisation pour alimenter le diagnostic.").waitFor();
    bridge.refuse("export_sync_logs", "Journal vide : lancez d'abord une synchronisation");
    await panel.getByRole("button", { name: "Exporter le journal" }).click();
    await expect.poll(() => panel.getByRole("alert").textContent()).toBe("Journal vide : lancez d'abord une synchronisation");
    expect(await panel.getByRole("status").count()).toBe(0);

    // A log line that says the session expired offers to sign in again.
    bridge.reply("get_sync_logs", [{ ts, level: "error", scope: "pull", message: "Session expirée : reconnectez-vous" }]);
    const expiry = panel.getByText("Session Drive expirée. Reconnectez-vous pour relancer la synchronisation.");
    await expiry.waitFor({ timeout: 8000 });
    await drive.shot(page, "drive-status-expired");
    const logouts = deferred();
    bridge.handle("logout", () => logouts.promise);
    await panel.getByRole("button", { name: "Se reconnecter" }).click();
    // Sign-in shows at once, without waiting for the sign-out.
    await panel.getByRole("heading", { name: "Connexion" }).waitFor();
    expect(bridge.callsOf("logout")).toHaveLength(1);
    logouts.resolve(null);
  });
});

describe("settings", () => {
  it("lists the account and the configuration, navigates, and signs out once the program's session is gone", async () => {
    const bridge = signedInBridge();
    const { page, panel } = await drive.openDrive(bridge);
    await goToStatus(panel);
    await panel.getByRole("button", { name: "Paramètres" }).click();
    await panel.getByRole("heading", { name: "Paramètres" }).waitFor();
    const rows = panel.locator("dl.settings-list > div");
    expect(await rows.locator("dt").allTextContents()).toEqual(["Compte", "Appareil", "Dossier synchronisé", "API", "Intervalle de synchronisation"]);
    expect(await rows.locator("dd").allTextContents()).toEqual([
      "jeanne.martin@kvt.fr", "poste-jeanne", "/home/jeanne/Norvane Drive", "https://api.norvane.test", "30 s",
    ]);
    await drive.shot(page, "drive-settings");

    await panel.getByRole("button", { name: "Fichiers locaux" }).click();
    await panel.getByRole("heading", { name: "Fichiers Drive locaux" }).waitFor();
    await panel.getByRole("button", { name: "Diagnostic sync" }).click();
    await panel.getByRole("button", { name: "Paramètres" }).click();

    bridge.refuse("logout", "poisoned lock: another task failed inside");
    await panel.getByRole("button", { name: "Se déconnecter" }).click();
    await expect.poll(() => bridge.callsOf("logout").length).toBe(1);
    await page.waitForTimeout(200);
    expect(await panel.getByRole("heading", { name: "Paramètres" }).isVisible()).toBe(true);

    // The program cleared its session but could not remove the keyring entry: signed out all the
    // same, and the sign-in screen says what may remain.
    const incomplete = "Déconnexion incomplète : le jeton n'a pas pu être effacé du coffre système (The name org.freedesktop.secrets was not provided)";
    bridge.refuse("logout", incomplete);
    await panel.getByRole("button", { name: "Se déconnecter" }).click();
    await panel.getByRole("heading", { name: "Connexion" }).waitFor();
    expect(await panel.getByRole("alert").textContent()).toBe(incomplete);
    expect(bridge.callsOf("logout")).toHaveLength(2);
    await drive.shot(page, "drive-sign-out-incomplete");
  });
});

describe("long folder paths", () => {
  it.each([
    ["names and spaces", "/home/jeanne.martin/Documents partagés/Établissement/Norvane Drive"],
    // No break is allowed between "/" and a digit by the usual line-breaking rules.
    ["dated folders", "/srv/archives/20240314/20240315/20240316/20240317/20240318/20240319"],
  ])("wrap at their separators, not inside a name (%s)", async (_case, root) => {
    const bridge = signedInBridge().reply("get_config", { ...sampleConfig, sync_root: root });
    const { page, panel } = await drive.openDrive(bridge);
    await goToStatus(panel);
    await panel.getByRole("button", { name: "Paramètres" }).click();
    const path = panel.locator("dl.settings-list > div", { hasText: "Dossier synchronisé" }).locator("code");
    await expect.poll(() => path.textContent()).toBe(root);
    // The text of each drawn line, from where its characters sit on the screen.
    const lines = await path.evaluate((code) => {
      const range = document.createRange();
      const rows: string[] = [];
      let top: number | null = null;
      const walker = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
        for (let i = 0; i < node.length; i++) {
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const rect = range.getClientRects()[0];
          if (!rect) continue;
          if (top === null || rect.top > top + 1) rows.push("");
          top = rect.top;
          rows[rows.length - 1] += node.data[i];
        }
      }
      return rows;
    });
    expect(lines.length).toBeGreaterThan(1);
    expect(lines.join("")).toBe(root);
    for (const line of lines.slice(0, -1)) expect(line).toMatch(/[/ ]$/);
    await drive.shot(page, `drive-settings-long-path-${_case.replaceAll(" ", "-")}`);
  });
});
