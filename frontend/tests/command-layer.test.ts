import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SHELL_OPS, isDesktopShell } from "../src/bridge";
import * as commands from "../src/commands";
import { failureText, invokeCommand, isSessionExpiredText, pickSyncFolder } from "../src/commands";
import { installBrowserWindow, installFakeShell } from "./fakeShell";

afterEach(() => {
  vi.unstubAllGlobals();
  commands.resetPageFallback();
});

describe("failureText", () => {
  it.each([
    ["an error object shows its message", new Error("API Drive inaccessible: timeout"), "API Drive inaccessible: timeout"],
    ["a native failure text is shown unchanged", "Session expirée : reconnectez-vous", "Session expirée : reconnectez-vous"],
    ["an error from another script world shows its message", { name: "Error", message: "Command plugin:process|exit not allowed by ACL" }, "Command plugin:process|exit not allowed by ACL"],
    ["a number becomes its text", 42, "42"],
    ["null becomes its text", null, "null"],
    ["an object without a text message becomes its text", { message: 7 }, "[object Object]"],
  ])("%s", (_case, failure, shown) => {
    expect(failureText(failure)).toBe(shown);
  });
});

describe("isSessionExpiredText", () => {
  it.each([
    "Session expirée : reconnectez-vous",
    "SESSION EXPIRÉE : RECONNECTEZ-VOUS",
    "[KVT — Documents généraux] Session Expirée",
    "Chargement des espaces impossible : HTTP 401 Unauthorized",
    "upload-intent refusé (HTTP 401 Unauthorized)",
    "API Drive a refusé la requête (HTTP 401)",
    "requête impossible : 401 unauthorized",
  ])("recognises an expired session in %j", (text) => {
    expect(isSessionExpiredText(text)).toBe(true);
  });

  it.each([
    "Session expiree : reconnectez-vous",
    "Réception terminée : 401 fichier(s) téléchargé(s)",
    "Échec de l'envoi de rapports/rapport-401.pdf",
    "HTTP 4010",
    "1401 Unauthorized",
    "upload-intent refusé (HTTP 403 Forbidden)",
    "",
  ])("does not take %j for an expired session", (text) => {
    expect(isSessionExpiredText(text)).toBe(false);
  });
});

describe("invokeCommand", () => {
  it("rejects, without throwing, when the page has no bridge", async () => {
    installBrowserWindow();
    const call = invokeCommand("get_config");
    await expect(call).rejects.toThrow(/bridge unavailable/);
  });

  it("sends an empty object for a command without arguments and passes the reply through", async () => {
    const shell = installFakeShell(() => ({ state: "idle" }));
    await expect(invokeCommand("sync_status")).resolves.toEqual({ state: "idle" });
    expect(shell.calls).toEqual([["sync_status", {}]]);
  });

  it("hands the program's failure text to the caller unchanged", async () => {
    installFakeShell(() => {
      throw "Libération refusée : Pinned";
    });
    const failure = await invokeCommand("evict_file", { localPath: "a.txt" }).catch((e: unknown) => e);
    expect(failure).toBe("Libération refusée : Pinned");
    expect(failureText(failure)).toBe("Libération refusée : Pinned");
  });

  it("turns a bridge that throws at once into a rejected promise", async () => {
    vi.stubGlobal("window", {
      __NORVANE__: {
        invoke: () => {
          throw new Error("boom");
        },
        listen: () => () => {},
      },
    });
    await expect(invokeCommand("get_config")).rejects.toThrow("boom");
  });
});

describe("wrappers inside the program", () => {
  const L = "Espace/dossier/rapport.pdf";
  it.each([
    ["loginReal", () => commands.loginReal(" a@b.fr ", " pw "), "login_real", { email: " a@b.fr ", password: " pw " }],
    ["logout", () => commands.logout(), "logout", {}],
    ["getSavedSession", () => commands.getSavedSession(), "get_saved_session", {}],
    ["resetPwaSession", () => commands.resetPwaSession(), "reset_pwa_session", {}],
    ["getConfig", () => commands.getConfig(), "get_config", {}],
    ["setSyncRoot", () => commands.setSyncRoot("/home/u/Norvane"), "set_sync_root", { path: "/home/u/Norvane" }],
    ["listSpacesReal", () => commands.listSpacesReal(), "list_spaces_real", {}],
    ["selectSpaces", () => commands.selectSpaces(["s1", "s2"]), "select_spaces", { spaceIds: ["s1", "s2"] }],
    ["syncStatus", () => commands.syncStatus(), "sync_status", {}],
    ["runPullSync", () => commands.runPullSync(), "run_pull_sync", {}],
    ["pullProgress", () => commands.pullProgress(), "pull_progress", {}],
    ["runPushSync", () => commands.runPushSync(), "run_push_sync", {}],
    ["pushProgress", () => commands.pushProgress(), "push_progress", {}],
    ["getSyncLogs default", () => commands.getSyncLogs(), "get_sync_logs", { limit: 50 }],
    ["getSyncLogs(6)", () => commands.getSyncLogs(6), "get_sync_logs", { limit: 6 }],
    ["exportSyncLogs", () => commands.exportSyncLogs(), "export_sync_logs", {}],
    ["clearSyncLogs", () => commands.clearSyncLogs(), "clear_sync_logs", {}],
    ["listLocalFiles default", () => commands.listLocalFiles(), "list_local_files", { limit: 500, offset: 0 }],
    ["listLocalFiles(200)", () => commands.listLocalFiles(200), "list_local_files", { limit: 200, offset: 0 }],
    ["copyDriveLink", () => commands.copyDriveLink(L), "copy_drive_link", { localPath: L }],
    ["openInNorvane", () => commands.openInNorvane(L), "open_in_norvane", { localPath: L }],
    ["revealInFileManager", () => commands.revealInFileManager(L), "reveal_in_file_manager", { localPath: L }],
    ["pinFile", () => commands.pinFile(L), "pin_file", { localPath: L }],
    ["unpinFile", () => commands.unpinFile(L), "unpin_file", { localPath: L }],
    ["evictFile", () => commands.evictFile(L), "evict_file", { localPath: L }],
    ["downloadFile", () => commands.downloadFile(L), "download_file", { localPath: L }],
  ] as const)("%s sends exactly its command and argument object", async (_name, call, cmd, args) => {
    const shell = installFakeShell();
    await call();
    expect(shell.calls).toEqual([[cmd, args]]);
  });

  it("asks anew at every call whether it runs inside the program", async () => {
    installBrowserWindow();
    expect(isDesktopShell()).toBe(false);
    await expect(commands.getSavedSession()).resolves.toBeNull();
    const shell = installFakeShell(() => ({ user_email: "a@b.fr", display_name: "a", device_registered: true }));
    await expect(commands.getSavedSession()).resolves.toMatchObject({ user_email: "a@b.fr" });
    expect(shell.calls).toEqual([["get_saved_session", {}]]);
  });
});

describe("pickSyncFolder", () => {
  it.each([
    ["a chosen folder", "/home/u/Norvane", "/home/u/Norvane"],
    ["a cancelled dialog", null, null],
    ["an answer that is not one path", ["/a", "/b"], null],
  ])("inside the program opens the folder chooser and answers %s", async (_case, answer, expected) => {
    const shell = installFakeShell(() => answer);
    await expect(pickSyncFolder()).resolves.toBe(expected);
    expect(shell.calls).toEqual([
      [SHELL_OPS.dialogOpen, { directory: true, multiple: false, title: "Choisir le dossier Norvane Drive" }],
    ]);
  });

  it("outside the program asks with the page's prompt", async () => {
    const prompt = vi.fn(() => "/tmp/sync");
    installBrowserWindow({ prompt });
    await expect(pickSyncFolder()).resolves.toBe("/tmp/sync");
    expect(prompt).toHaveBeenCalledWith("Chemin du dossier à synchroniser :", "~/NorvaneDrive");
  });
});

describe("shell operations", () => {
  it("are exactly those the bridge contract lists for the native side", () => {
    const contract = readFileSync(new URL("../BRIDGE.md", import.meta.url), "utf8");
    // One table row per granted operation: | `plugin:NAME\|OP` | … (the pipe escaped for Markdown)
    const listed = [...contract.matchAll(/^\| `(plugin:[a-z_]+)\\\|([a-z_]+)`/gm)].map((m) => `${m[1]}|${m[2]}`);
    expect(listed.sort()).toEqual(Object.values(SHELL_OPS).sort());
  });
});
