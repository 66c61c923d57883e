// Local files screen in headless Chromium: rows, counters and pills, the command chain of each
// action, failures, and rows acting side by side.

import type { Locator } from "playwright-core";
import { describe, expect, it } from "vitest";
import { callsSince, commandsSince, deferred, goToStatus, signedInBridge, useDriveHarness, type FakeBridge } from "./driveBrowser";

const drive = useDriveHarness();

const row = (local_path: string, fields: Record<string, unknown>) => ({
  local_path, space_id: "11111111-1111-1111-1111-111111111111", file_id: "f-" + local_path.length, folder_id: null,
  sha256: "ab".repeat(32), etag: '"0x1"', version: 3, size_bytes: 2048, mtime: 1741944600, sync_state: "idle",
  pin_state: "unpinned", last_error: null, updated_at: 1741944600,
  actions: ["copy_link", "open_in_norvane", "reveal_in_file_manager", "keep_local", "free_space"],
  ...fields,
});

const BILAN = "kvt-general/Rapports/bilan 2024.pdf";
const PLAN = "kvt-general/Archives/plan-de-continuite-des-activites-version-finale-validee.docx";
const MODELE = "templates/modele.odt";
const CONFLIT = "templates/conflit.xlsx";

const FILES = [
  row(PLAN, { size_bytes: 1048575, pin_state: "evicted", actions: ["copy_link", "open_in_norvane", "download", "keep_local"] }),
  row(BILAN, { size_bytes: 1536000 }),
  row(CONFLIT, { size_bytes: 0, sync_state: "conflict", actions: ["copy_link", "open_in_norvane", "reveal_in_file_manager", "keep_local"] }),
  row(MODELE, { file_id: null, size_bytes: 812, sync_state: "pending_upload", pin_state: "pinned", actions: ["reveal_in_file_manager", "unpin"] }),
];

async function openFiles(bridge: FakeBridge) {
  const opened = await drive.openDrive(bridge);
  await goToStatus(opened.panel);
  await opened.panel.getByRole("button", { name: "Fichiers locaux" }).click();
  await opened.panel.getByRole("heading", { name: "Fichiers Drive locaux" }).waitFor();
  return opened;
}

const actionsOf = (panel: Locator, name: string) => panel.locator(`.file-actions[aria-label="Actions ${name}"]`);

describe("files", () => {
  it("lists the rows with their sizes, pills and one button per offered action, and counts them", async () => {
    const bridge = signedInBridge().reply("list_local_files", FILES);
    const { page, panel } = await openFiles(bridge);
    const list = panel.getByRole("list", { name: "Fichiers Drive locaux" });
    await list.waitFor();
    expect(bridge.callsOf("list_local_files")).toEqual([{ limit: 200, offset: 0 }]);
    expect(await panel.locator("p.muted").first().textContent()).toBe(
      "Actions contextuelles dans l’app : lien, ouverture Norvane, révélation, garder localement et libérer l’espace.",
    );
    const stats = panel.locator('[aria-label="Résumé fichiers locaux"]');
    expect(await stats.locator("dt").allTextContents()).toEqual(["Fichiers", "Cloud-only", "À traiter", "Conflits"]);
    expect(await stats.locator("dd").allTextContents()).toEqual(["4", "1", "1", "1"]);
    const rows = list.locator("li.file-row");
    expect(await rows.locator(".file-main strong").allTextContents()).toEqual([
      "plan-de-continuite-des-activites-version-finale-validee.docx", "bilan 2024.pdf", "conflit.xlsx", "modele.odt",
    ]);
    expect(await rows.locator(".file-main code").allTextContents()).toEqual([PLAN, BILAN, CONFLIT, MODELE]);
    expect(await rows.locator(".file-meta").evaluateAll((metas) => metas.map((m) => [...m.children].map((c) => `${c.className}=${c.textContent}`)))).toEqual([
      ["=1024.0 Ko", "pill sync-idle=Synchronisé", "pill pin-evicted=Cloud-only"],
      ["=1.5 Mo", "pill sync-idle=Synchronisé", "pill pin-unpinned=Local évictable"],
      ["=0 o", "pill sync-conflict=Conflit", "pill pin-unpinned=Local évictable"],
      ["=812 o", "pill sync-pending_upload=À envoyer", "pill pin-pinned=Gardé localement"],
    ]);
    expect(await actionsOf(panel, "plan-de-continuite-des-activites-version-finale-validee.docx").locator("button").allTextContents()).toEqual([
      "Copier le lien", "Ouvrir dans Norvane", "Télécharger", "Toujours garder local",
    ]);
    expect(await actionsOf(panel, "bilan 2024.pdf").locator("button").allTextContents()).toEqual([
      "Copier le lien", "Ouvrir dans Norvane", "Révéler", "Toujours garder local", "Libérer l'espace",
    ]);
    expect(await actionsOf(panel, "modele.odt").locator("button").allTextContents()).toEqual(["Révéler", "Retirer l'épinglage"]);
    await drive.shot(page, "drive-files");
  });

  it.each<[string, string, string, Record<string, unknown>, string[], string]>([
    ["copy_link", BILAN, "Copier le lien", { copy_drive_link: "https://app.norvane.test/documents?space=1111&file=f-1" }, ["copy_drive_link"], "Lien copié : https://app.norvane.test/documents?space=1111&file=f-1"],
    ["open_in_norvane", BILAN, "Ouvrir dans Norvane", {}, ["open_in_norvane"], "Ouverture Norvane demandée."],
    ["reveal_in_file_manager", MODELE, "Révéler", {}, ["reveal_in_file_manager"], "Ouverture du gestionnaire de fichiers demandée."],
    ["keep_local on an evicted row", PLAN, "Toujours garder local", { pin_file: { local_path: PLAN, pin_state: "pinned", needs_download: true } }, ["pin_file", "run_pull_sync", "list_local_files"], "Fichier épinglé : téléchargement relancé en arrière-plan."],
    ["keep_local on a local row", BILAN, "Toujours garder local", { pin_file: { local_path: BILAN, pin_state: "pinned", needs_download: false } }, ["pin_file", "list_local_files"], "Fichier marqué “toujours garder local”."],
    ["download", PLAN, "Télécharger", { download_file: { local_path: PLAN, pin_state: "unpinned", needs_download: true } }, ["download_file", "run_pull_sync", "list_local_files"], "Téléchargement relancé : le fichier restera évictable."],
    ["unpin", MODELE, "Retirer l'épinglage", { unpin_file: { local_path: MODELE, pin_state: "unpinned", needs_download: false } }, ["unpin_file", "list_local_files"], "Épinglage retiré : le fichier redevient évictable."],
    ["free_space", BILAN, "Libérer l'espace", { evict_file: { local_path: BILAN, freed_bytes: 1536000 } }, ["evict_file", "list_local_files"], "1.5 Mo libérés localement."],
  ])("%s calls its commands in order and says so", async (_case, path, button, replies, calls, success) => {
    const bridge = signedInBridge().reply("list_local_files", FILES);
    for (const [cmd, value] of Object.entries(replies)) bridge.reply(cmd, value);
    for (const cmd of ["open_in_norvane", "reveal_in_file_manager"]) if (!(cmd in replies)) bridge.reply(cmd, null);
    const { panel } = await openFiles(bridge);
    await panel.locator("li.file-row").first().waitFor();
    const from = bridge.calls.length;
    const name = path.split("/").at(-1)!;
    await actionsOf(panel, name).getByRole("button", { name: button, exact: true }).click();
    await expect.poll(() => panel.getByRole("status").textContent()).toBe(success);
    await expect.poll(() => commandsSince(bridge, from)).toEqual(calls);
    for (const call of callsSince(bridge, from).filter((c) => !["run_pull_sync", "list_local_files"].includes(c.cmd))) {
      expect(call.args).toEqual({ localPath: path });
    }
    expect(await panel.getByRole("alert").count()).toBe(0);
  });

  it("a refused pull after a download shows the refusal, no success and no refresh; the next refresh clears it", async () => {
    const bridge = signedInBridge()
      .reply("list_local_files", FILES)
      .reply("download_file", { local_path: PLAN, pin_state: "unpinned", needs_download: true })
      .refuse("run_pull_sync", "Synchronisation déjà en cours");
    const { page, panel } = await openFiles(bridge);
    await panel.locator("li.file-row").first().waitFor();
    const from = bridge.calls.length;
    await actionsOf(panel, "plan-de-continuite-des-activites-version-finale-validee.docx").getByRole("button", { name: "Télécharger" }).click();
    await expect.poll(() => panel.getByRole("alert").textContent()).toBe("Synchronisation déjà en cours");
    expect(commandsSince(bridge, from)).toEqual(["download_file", "run_pull_sync"]);
    expect(await panel.getByRole("status").count()).toBe(0);
    await drive.shot(page, "drive-files-refused");

    bridge.refuse("list_local_files", "erreur SQLite: database is locked");
    await panel.getByRole("button", { name: "Actualiser" }).click();
    await expect.poll(() => panel.getByRole("alert").textContent()).toBe("erreur SQLite: database is locked");
    // The previous rows stay.
    expect(await panel.locator("li.file-row").count()).toBe(4);
  });

  it("a row whose action still runs keeps its buttons disabled while another row acts and ends", async () => {
    const held = deferred();
    const bridge = signedInBridge()
      .reply("list_local_files", FILES)
      .handle("copy_drive_link", () => held.promise)
      .reply("open_in_norvane", null);
    const { panel } = await openFiles(bridge);
    await panel.locator("li.file-row").first().waitFor();
    const bilan = actionsOf(panel, "bilan 2024.pdf").locator("button");
    const conflit = actionsOf(panel, "conflit.xlsx").locator("button");
    await actionsOf(panel, "bilan 2024.pdf").getByRole("button", { name: "Copier le lien" }).click();
    await expect.poll(() => bilan.evaluateAll((buttons) => buttons.every((b) => (b as HTMLButtonElement).disabled))).toBe(true);
    expect(await conflit.evaluateAll((buttons) => buttons.some((b) => (b as HTMLButtonElement).disabled))).toBe(false);

    await actionsOf(panel, "conflit.xlsx").getByRole("button", { name: "Ouvrir dans Norvane" }).click();
    await expect.poll(() => panel.getByRole("status").textContent()).toBe("Ouverture Norvane demandée.");
    expect(await conflit.evaluateAll((buttons) => buttons.some((b) => (b as HTMLButtonElement).disabled))).toBe(false);
    expect(await bilan.evaluateAll((buttons) => buttons.every((b) => (b as HTMLButtonElement).disabled))).toBe(true);

    held.resolve("https://app.norvane.test/documents?space=1111&file=f-35");
    await expect.poll(() => panel.getByRole("status").textContent()).toBe("Lien copié : https://app.norvane.test/documents?space=1111&file=f-35");
    expect(await bilan.evaluateAll((buttons) => buttons.some((b) => (b as HTMLButtonElement).disabled))).toBe(false);
  });

  it("an empty index says how to fill it; the refresh button reads Actualisation… while it reads", async () => {
    const bridge = signedInBridge().reply("list_local_files", []);
    const { page, panel } = await openFiles(bridge);
    await panel.getByText("Aucun fichier indexé. Lancez une synchronisation ou envoyez un fichier local depuis le dossier Norvane Drive.").waitFor();
    expect(await panel.locator('[aria-label="Résumé fichiers locaux"] dd').allTextContents()).toEqual(["0", "0", "0", "0"]);
    const slow = deferred();
    bridge.handle("list_local_files", () => slow.promise);
    await panel.getByRole("button", { name: "Actualiser" }).click();
    const busy = panel.getByRole("button", { name: "Actualisation…" });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    await panel.getByText("Lecture de l’index local…").waitFor();
    await drive.shot(page, "drive-files-loading");
    slow.resolve(FILES.slice(1, 2));
    await panel.locator("li.file-row").waitFor();
  });
});
