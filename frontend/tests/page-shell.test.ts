import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { offlineDiagnosisText } from "../src/app/diagnosis";
import { framedPath, isFrameFailureFor, isModuleWindow, originOf, webAppUrl } from "../src/app/frame";
import { isFramedAppMessage, notificationRequestOf, postOpenQuillo } from "../src/app/messages";
import { findModule, modules, panelEntries } from "../src/app/modules";
import { panelRouteOf } from "../src/app/PwaRoot";
import { loadStartState, refreshConfig, startUpdateSteps } from "../src/app/startup";
import { appStore } from "../src/app/store";
import type { SyncStatus } from "../src/commands";
import { subscribeInOrder } from "../src/shell/events";
import { registerUpdateFlow, type UpdateFlow, type UpdateStatus } from "../src/update/seam";
import { installFakeShell } from "./fakeShell";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  appStore.resetAll();
});

describe("framed address", () => {
  it.each([
    ["", "/"],
    ["?pwaPath=", "/"],
    ["?pwaPath=/emails&desktopWindow=1", "/emails?desktopWindow=1"],
    ["?pwaPath=/todos?x=1&desktopWindow=1", "/todos?x=1&desktopWindow=1"],
    ["?pwaPath=calendrier", "calendrier"],
    ["?pwaPath=/vorta&desktopWindow=true", "/vorta"],
  ])("page query %j frames the path %j", (search, path) => {
    expect(framedPath(search)).toBe(path);
  });

  it("joins the path to the web origin with exactly one slash", () => {
    expect(webAppUrl("/", "https://app.example.fr//")).toBe("https://app.example.fr/");
    expect(webAppUrl("calendrier", "https://app.example.fr")).toBe("https://app.example.fr/calendrier");
    expect(originOf(webAppUrl("/emails?desktopWindow=1", "https://app.example.fr:8443"))).toBe("https://app.example.fr:8443");
  });
});

describe("page start", () => {
  const session = { user_email: "jean@kvt.fr", display_name: "jean", device_registered: true };
  const config = (syncRoot: string | null) => ({
    api_base_url: "https://api.example.fr", web_base_url: "https://app.example.fr", sync_root: syncRoot,
    machine_id: "m", device_name: "poste", selected_space_ids: ["s1"], poll_interval_secs: 30, debounce_ms: 2000,
  });
  const quiet = { error: () => {} };

  it.each([
    ["a saved session and a folder open the spaces", "/home/u/Norvane", session, "spaces"],
    ["a saved session without a folder opens the folder choice", null, session, "folder"],
    ["an empty folder counts as none", "", session, "folder"],
    ["no saved session stays on sign-in", "/home/u/Norvane", null, "login"],
  ])("%s", async (_case, syncRoot, saved, screen) => {
    installFakeShell((cmd) => (cmd === "get_config" ? config(syncRoot) : saved));
    await loadStartState(quiet);
    const state = appStore.getState();
    expect(state.screen).toBe(screen);
    expect(state.session).toEqual(saved);
    expect(state.selectedSpaceIds).toEqual(["s1"]);
  });

  it("does not ask for the session when the configuration cannot be read", async () => {
    const shell = installFakeShell(() => {
      throw "erreur E/S: disque plein";
    });
    const log = { error: vi.fn() };
    await loadStartState(log);
    expect(shell.calls.map(([cmd]) => cmd)).toEqual(["get_config"]);
    expect(appStore.getState().screen).toBe("login");
    expect(log.error).toHaveBeenCalledOnce();
  });
});

describe("event subscriptions", () => {
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  const events = ["norvane://navigate", "norvane://reload", "norvane://open-quillo", "norvane://reset-pwa-session-requested"];
  const table = events.map((event) => [event, () => {}] as const);

  it("are made in order, and a refused one stops those after it", async () => {
    const shell = installFakeShell(undefined, (event) => {
      if (event === "norvane://open-quillo") throw "Command plugin:event|listen not allowed by ACL";
    });
    const onError = vi.fn();
    subscribeInOrder(table, onError);
    await flush();
    expect(shell.listened).toEqual(events.slice(0, 2));
    expect(onError).toHaveBeenCalledWith("norvane://open-quillo", "Command plugin:event|listen not allowed by ACL");
  });

  it("are all cancelled at tear-down, also those that complete after it", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const shell = installFakeShell(undefined, (event) => (event === "norvane://reload" ? gate : undefined));
    const tearDown = subscribeInOrder(table, () => {});
    await flush();
    tearDown();
    expect(shell.unlistened).toEqual(["norvane://navigate"]);
    release();
    await flush();
    expect(shell.unlistened.sort()).toEqual([...events].sort());
  });

  it.each([
    ["drive", "drive"],
    ["notifications", "notifications"],
    ["settings", null],
    [3, null],
    [null, null],
  ])("navigate payload %j opens the panel on %j", (payload, route) => {
    expect(panelRouteOf(payload)).toBe(route);
  });
});

describe("application store", () => {
  beforeEach(() => appStore.resetAll());

  it("reset signs out but keeps the panel and the configuration", () => {
    const store = appStore.getState();
    store.setPanelOpen(true);
    store.setActiveApp("preferences");
    store.setConfig({
      api_base_url: "a", sync_root: "/r", machine_id: "m", device_name: "d",
      selected_space_ids: ["x"], poll_interval_secs: 30, debounce_ms: 2000,
    });
    store.setSession({ user_email: "e", display_name: "d", device_registered: true });
    store.setScreen("status");
    appStore.getState().reset();
    const after = appStore.getState();
    expect(after).toMatchObject({ screen: "login", session: null, spaces: [], selectedSpaceIds: [], panelOpen: true, activeApp: "preferences" });
    expect(after.config?.sync_root).toBe("/r");
  });

  it("toggleSpace appends a new id and removes every copy of a selected one", () => {
    const store = appStore.getState();
    store.setSelectedSpaceIds(["a", "b", "a"]);
    store.toggleSpace("c");
    expect(appStore.getState().selectedSpaceIds).toEqual(["a", "b", "a", "c"]);
    store.toggleSpace("a");
    expect(appStore.getState().selectedSpaceIds).toEqual(["b", "c"]);
  });
});

describe("config refresh", () => {
  it("puts the configuration as the program now holds it into the store", async () => {
    installFakeShell(() => ({
      api_base_url: "a", sync_root: "/home/u/Norvane", machine_id: "m", device_name: "d",
      selected_space_ids: [], poll_interval_secs: 30, debounce_ms: 2000,
    }));
    await refreshConfig();
    expect(appStore.getState().config?.sync_root).toBe("/home/u/Norvane");
  });
});

describe("module windows", () => {
  it.each([
    ["?pwaPath=/emails&desktopWindow=1", true],
    ["?desktopWindow=true", false],
    ["", false],
  ])("%j is a module window: %s", (search, expected) => {
    expect(isModuleWindow(search)).toBe(expected);
  });
});

describe("failed card text", () => {
  const status = (patch: Partial<SyncStatus>): SyncStatus => ({
    state: "idle", pending_uploads: 0, pending_downloads: 0, conflicts: 0, errors: 0, last_sync_at: null, ...patch,
  });
  it.each([
    ["no status", null, "Norvane web ne répond pas. Le diagnostic Drive local reste disponible en attendant le retour réseau."],
    ["offline wins over pending work", status({ state: "offline", pending_uploads: 4 }), "Norvane web est indisponible et le Drive local est hors ligne : les actions seront reprises au retour réseau."],
    ["pending work, counts in order", status({ state: "syncing", pending_uploads: 2, pending_downloads: 5, conflicts: 1 }), "Norvane web est indisponible. Drive garde 2 envoi(s) et 5 réception(s) en attente."],
    ["downloads alone", status({ pending_downloads: 1 }), "Norvane web est indisponible. Drive garde 0 envoi(s) et 1 réception(s) en attente."],
    ["conflicts and errors", status({ state: "error", conflicts: 0, errors: 3 }), "Norvane web est indisponible. Drive signale 0 conflit(s) et 3 erreur(s) à traiter."],
    ["nothing to say", status({ state: "paused" }), "Norvane web ne répond pas. Le Drive local reste consultable et la synchronisation reprendra dès que possible."],
  ])("%s", (_case, given, text) => {
    expect(offlineDiagnosisText(given)).toBe(text);
  });
});

describe("module catalogue", () => {
  it("holds six modules and the two panel entries, and names the panel by its route", () => {
    expect(modules.map((m) => m.id)).toEqual(["drive", "vorta", "mail", "todo", "calendar", "documents"]);
    expect(panelEntries.map((m) => m.id)).toEqual(["preferences", "notifications"]);
    expect(findModule("mail")).toMatchObject({ label: "Mail", icon: "✉️", webPath: "/emails" });
    expect(findModule("preferences").label).toBe("Préférences");
    expect(findModule("notifications").description).toBe("Historique des notifications de Norvane Desktop (Vorta, Mail, Todo, Drive).");
  });

  it.each(["settings", "", "Drive", "toString"])("refuses the unknown id %j", (id) => {
    expect(() => findModule(id)).toThrow(`Module inconnu : ${id}`);
  });
});

describe("framed application messages", () => {
  const frameWindow = { postMessage: vi.fn() };
  const frame = { contentWindow: frameWindow } as unknown as HTMLIFrameElement;
  const origin = "https://app.norvane.cloud";

  it.each([
    ["the frame's window at the framed origin", { origin, source: frameWindow }, frame, true],
    ["another origin", { origin: "https://evil.example", source: frameWindow }, frame, false],
    ["the origin with another port", { origin: "https://app.norvane.cloud:8443", source: frameWindow }, frame, false],
    ["another window of the framed origin", { origin, source: {} }, frame, false],
    ["no frame element", { origin, source: frameWindow }, null, false],
    ["a frame without a window", { origin, source: null }, { contentWindow: null } as unknown as HTMLIFrameElement, false],
  ])("accepts a message from %s: %s", (_case, event, element, accepted) => {
    expect(isFramedAppMessage(event as unknown as MessageEvent, element, origin)).toBe(accepted);
  });

  const type = "norvane-desktop-native-notification";
  it.each([
    [{ type, module: "mail", title: "Nouveau message", body: "De Luc" }, { module: "mail", title: "Nouveau message", body: "De Luc" }],
    [{ type, module: "drive", title: 42 }, { module: "drive", title: "42", body: "" }],
    [{ type, module: "Mail", title: "", body: 0 }, { module: "system", title: "Norvane", body: "" }],
    [{ type, module: "calendar", title: null, body: false }, { module: "system", title: "Norvane", body: "" }],
    [{ type, module: "system", title: 0, body: "texte" }, { module: "system", title: "Norvane", body: "texte" }],
    [{ type, title: false }, { module: "system", title: "Norvane", body: "" }],
    [{ type: "norvane-desktop-open-quillo" }, null],
    [{ title: "sans type" }, null],
    [type, null],
    [null, null],
  ])("%j asks for %j", (data, request) => {
    expect(notificationRequestOf(data)).toEqual(request);
  });

  it("cuts the title and body as the program does, before they cross the bridge", () => {
    const a = (n: number) => "a".repeat(n);
    const smile = "\u{1F600}"; // one character, two UTF-16 units
    const cases: [unknown, unknown, string, string][] = [
      [a(256), a(4096), a(256), a(4096)],
      [a(257), a(4097), a(255) + "…", a(4095) + "…"],
      [smile.repeat(257), smile.repeat(4097), smile.repeat(255) + "…", smile.repeat(4095) + "…"],
      [a(255) + smile + smile, "é".repeat(4097), a(255) + "…", "é".repeat(4095) + "…"],
    ];
    for (const [title, body, wantTitle, wantBody] of cases) {
      expect(notificationRequestOf({ type, module: "mail", title, body })).toEqual({ module: "mail", title: wantTitle, body: wantBody });
    }
    // A field of many megabytes comes out at the program's bound.
    const huge = notificationRequestOf({ type, module: "todo", title: a(32 * 1024 * 1024), body: a(32 * 1024 * 1024) });
    expect([huge?.title.length, huge?.body.length]).toEqual([256, 4096]);
  });

  it("posts the assistant request to the frame's window with the framed origin as target", () => {
    postOpenQuillo(frame, origin);
    expect(frameWindow.postMessage).toHaveBeenCalledWith({ type: "norvane-desktop-open-quillo" }, origin);
    expect(() => postOpenQuillo(null, origin)).not.toThrow();
  });

  it.each([
    [{ url: "https://app.norvane.cloud/emails?desktopWindow=1", reason: "x" }, true],
    [{ url: "https://norvane.cloud/", reason: "x" }, false],
    [{ url: "pas une adresse" }, false],
    ["https://app.norvane.cloud/", false],
    [null, false],
  ])("the program's load failure %j is about the frame: %s", (payload, expected) => {
    expect(isFrameFailureFor(payload, origin)).toBe(expected);
  });
});

describe("update steps at start-up", () => {
  const completed: UpdateStatus = {
    stage: "completed", version: "0.1.9", message: "Norvane Desktop 0.1.9 est installé et prêt.", completedAt: "2025-03-14T09:30:00.000Z",
  };
  const flow = (completion: UpdateStatus | null) => {
    const checks: unknown[] = [];
    const fake: UpdateFlow = {
      checkForUpdate: async (options) => (checks.push(options), { status: "up-to-date" }),
      checkUpdateCompletion: async () => completion,
      readUpdateHistory: async () => ({ currentVersion: null, lastCompleted: null }),
      onUpdateStatus: () => () => {},
      UpdateBanner: () => null,
    };
    registerUpdateFlow(fake);
    return checks;
  };

  it("a start without a completed update runs the silent check 2750 ms after the completion check at 250 ms", async () => {
    vi.useFakeTimers();
    const shell = installFakeShell();
    const checks = flow(null);
    startUpdateSteps();
    await vi.advanceTimersByTimeAsync(249);
    await vi.advanceTimersByTimeAsync(2750);
    expect(checks).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks).toEqual([{ silent: true }]);
    expect(shell.calls).toEqual([]);
  });

  it("a completed update is announced as a system notification and no check follows", async () => {
    vi.useFakeTimers();
    const shell = installFakeShell((cmd) => (cmd === "plugin:notification|is_permission_granted" ? true : null));
    const checks = flow(completed);
    startUpdateSteps();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(checks).toEqual([]);
    expect(shell.calls.filter(([cmd]) => cmd === "notify")).toEqual([
      ["notify", { request: { module: "system", title: "Norvane Desktop mise à jour", body: completed.message } }],
    ]);
  });

  it("a page torn down before the steps ran runs neither", async () => {
    vi.useFakeTimers();
    installFakeShell();
    const checks = flow(null);
    const cancel = startUpdateSteps();
    await vi.advanceTimersByTimeAsync(1000);
    cancel();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(checks).toEqual([]);
  });
});
