import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { framedPath, originOf, webAppUrl } from "../src/app/frame";
import { panelRouteOf } from "../src/app/PwaRoot";
import { loadStartState } from "../src/app/startup";
import { appStore } from "../src/app/store";
import { subscribeInOrder } from "../src/shell/events";
import { installFakeShell } from "./fakeShell";

afterEach(() => {
  vi.unstubAllGlobals();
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
