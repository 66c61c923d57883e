import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as commands from "../src/commands";
import { createPageFallback, FALLBACK_TEXTS, PAGE_LOG_LIMIT, sampleSpaces } from "../src/commands/fallback";
import { installBrowserWindow } from "./fakeShell";

const ids = sampleSpaces.map((space) => space.id);

describe("sign-in outside the program", () => {
  it.each([
    ["an empty password is refused before the e-mail is looked at", "pas-un-email", "   ", FALLBACK_TEXTS.passwordRequired],
    ["an empty password with an empty e-mail", "", "", FALLBACK_TEXTS.passwordRequired],
    ["an e-mail without @", "jean.dupont", "secret", FALLBACK_TEXTS.invalidEmail],
    ["an e-mail of four characters", "a@b.", "secret", FALLBACK_TEXTS.invalidEmail],
    ["an e-mail short once trimmed", "  a@bc  ", "secret", FALLBACK_TEXTS.invalidEmail],
  ])("%s", async (_case, email, password, text) => {
    const fallback = createPageFallback();
    const call = fallback.loginReal(email, password);
    await expect(call).rejects.toThrow(text);
    await expect(call.catch(commands.failureText)).resolves.toBe(text);
  });

  it.each([
    ["jean.pierre.dupont@kvt.fr", "jean pierre dupont"],
    [" ab@cd ", " ab"],
    ["a@b.fr", "a"],
  ])("signs %j in with the display name %j", async (email, displayName) => {
    await expect(createPageFallback().loginReal(email, "x")).resolves.toEqual({
      user_email: email,
      display_name: displayName,
      device_registered: true,
    });
  });
});

describe("page state outside the program", () => {
  let fallback: ReturnType<typeof createPageFallback>;
  let now: number;
  beforeEach(() => {
    now = 1_700_000_000_500;
    fallback = createPageFallback(() => now);
  });

  it("keeps the sample configuration in the page, changed only by the folder and the selection", async () => {
    const first = await fallback.getConfig();
    expect(first).toEqual({
      api_base_url: expect.stringMatching(/^http:\/\/127\.0\.0\.1(:\d+)?$/),
      sync_root: null,
      machine_id: "browser-mock",
      device_name: "Navigateur (mock)",
      selected_space_ids: [],
      poll_interval_secs: 30,
      debounce_ms: 2000,
    });
    expect(first).not.toHaveProperty("web_base_url");
    first.selected_space_ids.push("tampered");
    await fallback.setSyncRoot("/home/u/Norvane");
    await fallback.selectSpaces([...ids]);
    expect(await fallback.getConfig()).toMatchObject({
      sync_root: "/home/u/Norvane",
      selected_space_ids: [ids[0], ids[1], ids[3]],
    });
  });

  it.each([
    ["all four sample ids keep the three allowed ones", [...ids], [ids[0], ids[1], ids[3]]],
    ["ids in reverse order come back in sample order", [ids[3], ids[0]], [ids[0], ids[3]]],
    ["the web-only space and unknown ids are dropped", [ids[2], "nope"], []],
  ])("select_spaces: %s", async (_case, asked, kept) => {
    await expect(fallback.selectSpaces(asked)).resolves.toEqual(kept);
  });

  it("exports the page log only once a cycle has written to it, and not after clearing", async () => {
    await expect(fallback.exportSyncLogs()).rejects.toThrow("Journal vide : lancez d'abord une synchronisation");
    await fallback.runPushSync();
    await expect(fallback.exportSyncLogs()).resolves.toBe("journal-mock://norvane-drive-sync.log");
    await fallback.clearSyncLogs();
    await expect(fallback.exportSyncLogs()).rejects.toThrow(FALLBACK_TEXTS.emptyLog);
  });

  it("answers the newest log entries first, stamped in whole seconds", async () => {
    for (let i = 0; i < 10; i++) {
      now += 1000;
      await (i % 2 === 0 ? fallback.runPullSync() : fallback.runPushSync());
    }
    const logs = await fallback.getSyncLogs(6);
    expect(logs.map((entry) => entry.ts)).toEqual([1_700_000_010, 1_700_000_009, 1_700_000_008, 1_700_000_007, 1_700_000_006, 1_700_000_005]);
    expect(logs[0]).toEqual({ ts: 1_700_000_010, level: "info", scope: "push", message: FALLBACK_TEXTS.pushDone });
    expect(logs[1]).toEqual({ ts: 1_700_000_009, level: "info", scope: "pull", message: FALLBACK_TEXTS.pullDone });
  });

  it("never keeps more than the page log limit", async () => {
    for (let i = 0; i < PAGE_LOG_LIMIT + 5; i++) {
      now += 1000;
      await fallback.runPullSync();
    }
    const logs = await fallback.getSyncLogs(PAGE_LOG_LIMIT + 100);
    expect(logs).toHaveLength(PAGE_LOG_LIMIT);
    expect(logs[0]!.ts).toBe(Math.floor(now / 1000));
  });

  it.each([
    ["copy_drive_link", (f: typeof fallback) => f.copyDriveLink("a.txt"), "Action disponible uniquement dans l’app desktop installée"],
    ["open_in_norvane", (f: typeof fallback) => f.openInNorvane("a.txt"), "Action disponible uniquement dans l’app desktop installée"],
    ["reveal_in_file_manager", (f: typeof fallback) => f.revealInFileManager("a.txt"), "Action disponible uniquement dans l’app desktop installée"],
    ["evict_file", (f: typeof fallback) => f.evictFile("a.txt"), "Libérer l’espace nécessite l’app desktop installée"],
  ])("%s is refused outside the program", async (_cmd, call, text) => {
    await expect(call(fallback)).rejects.toThrow(text);
  });

  it.each([
    ["pin_file", (f: typeof fallback) => f.pinFile("E/a.txt"), "pinned", false],
    ["unpin_file", (f: typeof fallback) => f.unpinFile("E/a.txt"), "unpinned", false],
    ["download_file", (f: typeof fallback) => f.downloadFile("E/a.txt"), "unpinned", true],
  ])("%s answers its pin result", async (_cmd, call, pinState, needsDownload) => {
    await expect(call(fallback)).resolves.toEqual({ local_path: "E/a.txt", pin_state: pinState, needs_download: needsDownload });
  });

  it("answers idle progress records that callers cannot change", async () => {
    const pull = await fallback.pullProgress();
    expect(pull).toMatchObject({ running: false, phase: "idle", current_space: null, last_event_id: 0, finished_at: null });
    pull.running = true;
    expect((await fallback.pullProgress()).running).toBe(false);
    expect(await fallback.pushProgress()).toMatchObject({ running: false, phase: "idle", pending_ops: 0, last_error: null });
    expect(await fallback.syncStatus()).toEqual({
      state: "idle", pending_uploads: 0, pending_downloads: 0, conflicts: 0, errors: 0, last_sync_at: null,
    });
  });
});

describe("wrappers outside the program", () => {
  beforeEach(() => {
    installBrowserWindow();
    commands.resetPageFallback();
  });
  afterEach(() => vi.unstubAllGlobals());

  it("share one page state across screens and use the page defaults", async () => {
    for (let i = 0; i < 55; i++) await commands.runPullSync();
    expect(await commands.getSyncLogs()).toHaveLength(50);
    await commands.setSyncRoot("/data/drive");
    expect((await commands.getConfig()).sync_root).toBe("/data/drive");
    await expect(commands.listLocalFiles()).resolves.toEqual([]);
    await expect(commands.listSpacesReal()).resolves.toEqual(sampleSpaces);
  });

  it("fail as rejected promises, never as thrown calls", async () => {
    let call: Promise<unknown> | undefined;
    expect(() => {
      call = commands.evictFile("x");
    }).not.toThrow();
    await expect(call).rejects.toThrow(FALLBACK_TEXTS.evictDesktopOnly);
  });
});
