import { afterEach, describe, expect, it, vi } from "vitest";
import type { FileAction } from "../../src/commands";
import { fileCounters, rowButtons, runFileAction } from "../../src/drive/fileActions";
import { installFakeShell } from "../fakeShell";

afterEach(() => vi.unstubAllGlobals());

describe("buttons of a row", () => {
  it.each([
    [
      "an uploaded, unpinned file",
      ["copy_link", "open_in_norvane", "reveal_in_file_manager", "keep_local", "free_space"],
      ["Copier le lien", "Ouvrir dans Norvane", "Révéler", "Toujours garder local", "Libérer l'espace"],
    ],
    ["an evicted file", ["copy_link", "open_in_norvane", "download", "keep_local"], ["Copier le lien", "Ouvrir dans Norvane", "Télécharger", "Toujours garder local"]],
    ["a pinned file never uploaded", ["reveal_in_file_manager", "unpin"], ["Révéler", "Retirer l'épinglage"]],
    ["an unknown action is left out", ["reveal_in_file_manager", "share", "toString"], ["Révéler"]],
    ["no action", [], []],
  ])("%s", (_case, actions, labels) => {
    expect(rowButtons({ actions: actions as FileAction[] }).map((button) => button.label)).toEqual(labels);
  });
});

describe("running an action", () => {
  const path = "kvt-general/Rapports/bilan 2024.pdf";
  const pinResult = (needs_download: boolean) => ({ local_path: path, pin_state: "pinned", needs_download });

  it.each<[FileAction, Record<string, unknown>, string[], string, boolean]>([
    ["copy_link", { copy_drive_link: "https://app/documents?space=a&file=f" }, ["copy_drive_link"], "Lien copié : https://app/documents?space=a&file=f", false],
    ["open_in_norvane", {}, ["open_in_norvane"], "Ouverture Norvane demandée.", false],
    ["reveal_in_file_manager", {}, ["reveal_in_file_manager"], "Ouverture du gestionnaire de fichiers demandée.", false],
    ["keep_local", { pin_file: pinResult(true) }, ["pin_file", "run_pull_sync"], "Fichier épinglé : téléchargement relancé en arrière-plan.", true],
    ["keep_local", { pin_file: pinResult(false) }, ["pin_file"], "Fichier marqué “toujours garder local”.", true],
    ["download", { download_file: { ...pinResult(true), pin_state: "unpinned" } }, ["download_file", "run_pull_sync"], "Téléchargement relancé : le fichier restera évictable.", true],
    ["unpin", { unpin_file: { ...pinResult(false), pin_state: "unpinned" } }, ["unpin_file"], "Épinglage retiré : le fichier redevient évictable.", true],
    ["free_space", { evict_file: { local_path: path, freed_bytes: 1536 } }, ["evict_file"], "1.5 Ko libérés localement.", true],
    ["free_space", { evict_file: { local_path: path, freed_bytes: 0 } }, ["evict_file"], "0 o libérés localement.", true],
  ])("%s with %j calls %j", async (action, replies, calls, success, refresh) => {
    const shell = installFakeShell((cmd) => replies[cmd] ?? null);
    await expect(runFileAction(action, path)).resolves.toEqual({ success, refresh });
    expect(shell.calls).toEqual(calls.map((cmd) => [cmd, cmd === "run_pull_sync" ? {} : { localPath: path }]));
  });

  it("a refused pull after a download reports the refusal and skips the rest", async () => {
    const shell = installFakeShell((cmd) => {
      if (cmd === "run_pull_sync") throw "Synchronisation déjà en cours";
      return pinResult(true);
    });
    await expect(runFileAction("download", path)).rejects.toBe("Synchronisation déjà en cours");
    expect(shell.calls.map(([cmd]) => cmd)).toEqual(["download_file", "run_pull_sync"]);
  });
});

describe("counters", () => {
  it("count evicted, pending and conflicting rows; uploading counts toward none", () => {
    const rows = [
      { pin_state: "evicted", sync_state: "idle" },
      { pin_state: "unpinned", sync_state: "pending_upload" },
      { pin_state: "evicted", sync_state: "pending_download" },
      { pin_state: "pinned", sync_state: "conflict" },
      { pin_state: "unpinned", sync_state: "uploading" },
    ];
    expect(fileCounters(rows)).toEqual({ cloudOnly: 2, pending: 2, conflicts: 1 });
  });
});
