import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NorvaneBridge } from "../../src/bridge";
import type { UpdateStatus } from "../../src/update/seam";

type Flow = typeof import("../../src/update/flow");

// A page inside the program: the bridge, local storage, the alert and confirmation boxes, and a
// window that carries the page events. Each case loads the flow afresh (no installation in flight).
interface Page {
  flow: Flow;
  calls: Array<[string, Record<string, unknown> | undefined]>;
  storage: Map<string, string>;
  statuses: UpdateStatus[];
  alerts: string[];
  confirms: string[];
  warnings: unknown[][];
  emit(event: string, payload: unknown): void;
}

async function openPage(
  reply: (cmd: string, args: Record<string, unknown> | undefined, page: Page) => unknown,
  options: { accept?: boolean; storage?: Record<string, string>; listenRefused?: boolean } = {},
): Promise<Page> {
  vi.resetModules();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const storage = new Map(Object.entries(options.storage ?? {}));
  const page = { calls: [], storage, statuses: [], alerts: [], confirms: [], warnings: [] } as unknown as Page;
  page.emit = (event, payload) => listeners.get(event)?.forEach((h) => h(payload));
  const bridge: NorvaneBridge = {
    invoke: async (cmd, args) => {
      page.calls.push([cmd, args]);
      return reply(cmd, args, page);
    },
    listen: async (event, handler) => {
      if (options.listenRefused) throw `Command plugin:event|listen not allowed by ACL`;
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  const win = Object.assign(new EventTarget(), {
    __NORVANE__: bridge,
    alert: (text: string) => void page.alerts.push(text),
    confirm: (text: string) => {
      page.confirms.push(text);
      return options.accept ?? true;
    },
  });
  vi.stubGlobal("window", win);
  vi.stubGlobal("localStorage", {
    getItem: (k: string) => storage.get(k) ?? null,
    setItem: (k: string, v: string) => void storage.set(k, v),
    removeItem: (k: string) => void storage.delete(k),
  });
  vi.spyOn(console, "warn").mockImplementation((...args: unknown[]) => void page.warnings.push(args));
  page.flow = await import("../../src/update/flow");
  page.flow.onUpdateStatus((s) => page.statuses.push(s));
  return page;
}

const PENDING = "norvane.desktop.pending-update.v1";
const LAST = "norvane.desktop.last-update.v1";
const SEEN = "norvane.desktop.last-seen-version.v1";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("completion at start-up", () => {
  const running = (cmd: string) => (cmd === "plugin:app|version" ? "0.2.0" : null);
  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2025-03-14T09:30:00.123Z"), toFake: ["Date"] });
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ["first start (no keys)", {}, "Norvane Desktop 0.2.0 est installé et prêt."],
    ["a version not seen before", { [SEEN]: '"0.1.9"' }, "Norvane Desktop 0.2.0 est installé et prêt."],
    [
      "pending at the running version, restarting",
      { [SEEN]: '"0.1.9"', [PENDING]: '{"version":"0.2.0","state":"restarting"}' },
      "Norvane Desktop a été mise à jour avec succès vers la version 0.2.0.",
    ],
    [
      // The installer may end the process before "restarting" is written.
      "pending at the running version, still downloading",
      { [SEEN]: '"0.1.9"', [PENDING]: '{"version":"0.2.0","state":"downloading"}' },
      "Norvane Desktop a été mise à jour avec succès vers la version 0.2.0.",
    ],
    [
      "pending at the running version, already seen",
      { [SEEN]: '"0.2.0"', [PENDING]: '{"version":"0.2.0","state":"restarting"}' },
      "Norvane Desktop a été mise à jour avec succès vers la version 0.2.0.",
    ],
  ])("%s: completed", async (_name, keys, message) => {
    const page = await openPage(running, { storage: keys });
    const status = await page.flow.checkUpdateCompletion();
    const expected = { stage: "completed", version: "0.2.0", message, completedAt: "2025-03-14T09:30:00.123Z" };
    expect(status).toEqual(expected);
    expect(page.statuses).toEqual([expected]);
    expect(JSON.parse(page.storage.get(LAST)!)).toEqual({ version: "0.2.0", completedAt: "2025-03-14T09:30:00.123Z" });
    expect(page.storage.get(SEEN)).toBe('"0.2.0"');
    expect(page.storage.has(PENDING)).toBe(false);
  });

  it.each([
    ["same version, nothing pending", { [SEEN]: '"0.2.0"' }, true],
    // A download or install of another version never completed: its record goes.
    ["pending at another version", { [SEEN]: '"0.2.0"', [PENDING]: '{"version":"0.3.0","state":"restarting"}' }, false],
    ["unreadable pending record", { [SEEN]: '"0.2.0"', [PENDING]: "{not json" }, true],
  ])("%s: nothing", async (_name, keys, pendingKept) => {
    const page = await openPage(running, { storage: keys });
    expect(await page.flow.checkUpdateCompletion()).toBeNull();
    expect(page.statuses).toEqual([]);
    expect(page.storage.has(LAST)).toBe(false);
    expect(page.storage.has(PENDING)).toBe(pendingKept && (keys as Record<string, string>)[PENDING] !== undefined);
  });

  it("unknown running version (module window, refused call): nothing, and keys untouched", async () => {
    const keys = { [PENDING]: '{"version":"0.2.0","state":"restarting"}' };
    const page = await openPage((cmd) => {
      throw `Command ${cmd} not allowed by ACL`;
    }, { storage: keys });
    expect(await page.flow.checkUpdateCompletion()).toBeNull();
    expect(page.storage.get(PENDING)).toBe(keys[PENDING]);
  });
});

describe("checkForUpdate", () => {
  // An updater offering 0.2.0, a download of 400 bytes in four chunks, a restart that returns.
  function updater(options: { length?: number | null; restart?: "ok" | "refused"; check?: "fail" } = {}) {
    return (cmd: string, args: Record<string, unknown> | undefined, page: Page) => {
      switch (cmd) {
        case "plugin:app|version":
          return "0.1.9";
        case "plugin:updater|check":
          if (options.check === "fail") throw "Flux de mise à jour injoignable : délai dépassé";
          return { version: "0.2.0", currentVersion: "0.1.9", notes: null, date: null };
        case "plugin:updater|download_and_install": {
          expect(args).toEqual({ version: "0.2.0" });
          expect(JSON.parse(page.storage.get(PENDING)!)).toEqual({ version: "0.2.0", state: "downloading" });
          const length = options.length === undefined ? 400 : options.length;
          page.emit("norvane://updater-download", { event: "Started", contentLength: length });
          for (let i = 0; i < 4; i++) page.emit("norvane://updater-download", { event: "Progress", chunkLength: 100 });
          page.emit("norvane://updater-download", { event: "Finished" });
          return null;
        }
        case "plugin:process|restart":
          if (options.restart === "refused") throw "Command plugin:process|restart not allowed by ACL";
          return null;
      }
      throw `unexpected ${cmd}`;
    };
  }

  it("accepted: progress 25/50/75/100, pending record, restart, installed", async () => {
    const page = await openPage(updater());
    expect(await page.flow.checkForUpdate()).toEqual({ status: "installed", version: "0.2.0" });
    expect(page.confirms).toEqual(["Une mise à jour Norvane Desktop 0.2.0 est disponible. Installer maintenant ?"]);
    expect(page.statuses.map((s) => [s.stage, s.percent ?? null, s.message])).toEqual([
      ["checking", null, "Recherche d’une mise à jour…"],
      ["available", null, "La mise à jour 0.2.0 est disponible."],
      ["downloading", 0, "Téléchargement de la mise à jour 0.2.0 : 0 %"],
      ["downloading", 25, "Téléchargement de la mise à jour 0.2.0 : 25 %"],
      ["downloading", 50, "Téléchargement de la mise à jour 0.2.0 : 50 %"],
      ["downloading", 75, "Téléchargement de la mise à jour 0.2.0 : 75 %"],
      ["downloading", 100, "Téléchargement de la mise à jour 0.2.0 : 100 %"],
      ["downloading", 100, "Téléchargement de la mise à jour 0.2.0 : 100 %"],
      ["restarting", null, "Mise à jour 0.2.0 installée. Redémarrage de Norvane Desktop…"],
    ]);
    expect(JSON.parse(page.storage.get(PENDING)!)).toEqual({ version: "0.2.0", state: "restarting" });
    expect(page.calls.map(([cmd]) => cmd)).toEqual([
      "plugin:updater|check",
      "plugin:updater|download_and_install",
      "plugin:process|restart",
    ]);
  });

  it("no content length: every download status without percent", async () => {
    const page = await openPage(updater({ length: null }));
    await page.flow.checkForUpdate({ silent: true });
    const downloading = page.statuses.filter((s) => s.stage === "downloading");
    expect(downloading.length).toBe(6);
    for (const s of downloading) {
      expect(s.percent).toBeNull();
      expect(s.message).toBe("Téléchargement de la mise à jour 0.2.0…");
    }
  });

  it("declined: answers available, the banner keeps the offer, nothing stored", async () => {
    const page = await openPage(updater(), { accept: false });
    expect(await page.flow.checkForUpdate({ silent: true })).toEqual({ status: "available", version: "0.2.0" });
    expect(page.statuses.map((s) => s.stage)).toEqual(["available"]);
    expect(page.storage.has(PENDING)).toBe(false);
  });

  it("restart refused: an error, the pending record removed", async () => {
    const page = await openPage(updater({ restart: "refused" }));
    const text = "Command plugin:process|restart not allowed by ACL";
    expect(await page.flow.checkForUpdate()).toEqual({ status: "error", message: text });
    expect(page.statuses.at(-1)).toEqual({ stage: "error", message: `Mise à jour impossible : ${text}` });
    expect(page.alerts).toEqual([`Recherche de mise à jour impossible : ${text}`]);
    expect(page.storage.has(PENDING)).toBe(false);
    expect(page.warnings).toEqual([["[Norvane Desktop] vérification de mise à jour impossible", text]]);
  });

  it("silent failure: nothing shown, one console warning, a stale pending record removed", async () => {
    const page = await openPage(updater({ check: "fail" }), {
      storage: { [PENDING]: '{"version":"0.2.0","state":"downloading"}' },
    });
    const result = await page.flow.checkForUpdate({ silent: true });
    expect(result).toEqual({ status: "error", message: "Flux de mise à jour injoignable : délai dépassé" });
    expect(page.statuses).toEqual([]);
    expect(page.alerts).toEqual([]);
    expect(page.warnings.length).toBe(1);
    expect(page.storage.has(PENDING)).toBe(false);
  });

  it("up to date: interactive publishes and alerts, silent says nothing", async () => {
    const page = await openPage((cmd) => (cmd === "plugin:app|version" ? "0.1.9" : null));
    expect(await page.flow.checkForUpdate({ silent: true })).toEqual({ status: "up-to-date" });
    expect(page.statuses).toEqual([]);
    expect(await page.flow.checkForUpdate()).toEqual({ status: "up-to-date" });
    expect(page.statuses.at(-1)).toEqual({ stage: "up-to-date", version: "0.1.9", message: "Norvane Desktop 0.1.9 est à jour." });
    expect(page.alerts).toEqual(["Norvane Desktop est déjà à jour."]);
  });

  it("outside the program: unavailable, nothing published", async () => {
    const page = await openPage(() => null);
    vi.stubGlobal("window", Object.assign(new EventTarget(), {}));
    expect(await page.flow.checkForUpdate()).toEqual({ status: "unavailable" });
    expect(await page.flow.checkUpdateCompletion()).toBeNull();
    expect(page.calls).toEqual([]);
  });

  it("two checks that both find the update download and install it once", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const base = updater();
    const page = await openPage(async (cmd, args, p) => {
      if (cmd === "plugin:updater|download_and_install") await held;
      return base(cmd, args, p);
    });
    const silent = page.flow.checkForUpdate({ silent: true });
    await vi.waitFor(() => expect(page.calls.map(([c]) => c)).toContain("plugin:updater|download_and_install"));
    const panel = page.flow.checkForUpdate();
    release();
    expect(await silent).toEqual({ status: "installed", version: "0.2.0" });
    expect(await panel).toEqual({ status: "installed", version: "0.2.0" });
    expect(page.calls.filter(([c]) => c === "plugin:updater|download_and_install").length).toBe(1);
    expect(page.calls.filter(([c]) => c === "plugin:updater|check").length).toBe(1);
    expect(page.confirms.length).toBe(1);
  });
});

describe("readUpdateHistory", () => {
  it("the running version and the last completed update", async () => {
    const last = { version: "0.1.9", completedAt: "2025-03-01T08:00:00.000Z" };
    const page = await openPage((cmd) => (cmd === "plugin:app|version" ? "0.1.9" : null), {
      storage: { [LAST]: JSON.stringify(last) },
    });
    expect(await page.flow.readUpdateHistory()).toEqual({ currentVersion: "0.1.9", lastCompleted: last });
  });
});
