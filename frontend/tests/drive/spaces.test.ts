import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore } from "../../src/app/store";
import { sampleSpaces, type DriveSpace } from "../../src/commands";
import { takeSessionNotice } from "../../src/drive/sessionNotice";
import {
  loadSpaces,
  preselection,
  saveSelectionAndPull,
  selectedAllowedCount,
  SESSION_EXPIRED_NOTICE,
  SPACES_TIMEOUT_TEXT,
} from "../../src/drive/spaces";
import { installFakeShell } from "../fakeShell";

const space = (id: string, sync_policy = "allowed"): DriveSpace => ({
  id, name: `Espace ${id}`, slug: id, space_type: "kvt", sync_policy, sensitivity: "standard",
});
const listed = [space("a"), space("w", "web_only"), space("b"), space("c")];

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  appStore.resetAll();
  takeSessionNotice();
});

describe("preselection", () => {
  it.each([
    ["nothing saved: every allowed space, saved", listed, [], { ids: ["a", "b", "c"], save: true }],
    ["a saved selection is kept, never widened", listed, ["c", "a"], { ids: ["a", "c"], save: false }],
    ["saved ids no longer allowed drop out", listed, ["w", "gone", "b"], { ids: ["b"], save: false }],
    ["a saved selection of gone spaces ticks nothing", listed, ["gone"], { ids: [], save: false }],
    ["no allowed space changes nothing", [space("w", "web_only")], [], { ids: null, save: false }],
    ["an empty list changes nothing", [], ["a"], { ids: null, save: false }],
  ])("%s", (_case, spaces, saved, expected) => {
    expect(preselection(spaces, saved)).toEqual(expected);
  });

  it("counts the ticked ids that name an allowed listed space", () => {
    expect(selectedAllowedCount(listed, ["a", "w", "gone", "c"])).toBe(2);
    expect(selectedAllowedCount([space("w", "web_only")], ["w"])).toBe(0);
  });
});

interface Answers {
  list?: () => Promise<unknown> | unknown;
  saved?: string[];
  select?: (ids: unknown) => unknown;
  pull?: () => unknown;
}

function shell(answers: Answers) {
  return installFakeShell((cmd, args) => {
    switch (cmd) {
      case "list_spaces_real":
        return answers.list ? answers.list() : listed;
      case "get_config":
        return { api_base_url: "x", sync_root: "/n", machine_id: "m", device_name: "d", selected_space_ids: answers.saved ?? [], poll_interval_secs: 30, debounce_ms: 2000 };
      case "select_spaces":
        return answers.select ? answers.select(args?.spaceIds) : args?.spaceIds;
      case "run_pull_sync":
        return answers.pull ? answers.pull() : null;
      default:
        throw `unexpected ${cmd}`;
    }
  });
}

const commandsOf = (fake: ReturnType<typeof shell>) => fake.calls.map(([cmd, args]) => (args && Object.keys(args).length ? [cmd, args] : cmd));

describe("loading the spaces", () => {
  beforeEach(() => appStore.getState().setScreen("spaces"));

  it("saves every allowed space when nothing was saved yet", async () => {
    const fake = shell({ saved: [] });
    await expect(loadSpaces()).resolves.toEqual({ kind: "loaded" });
    expect(commandsOf(fake)).toEqual(["list_spaces_real", "get_config", ["select_spaces", { spaceIds: ["a", "b", "c"] }]]);
    expect(appStore.getState().spaces).toEqual(listed);
    expect(appStore.getState().selectedSpaceIds).toEqual(["a", "b", "c"]);
  });

  it("keeps a narrower saved selection and does not save at load", async () => {
    appStore.getState().setSelectedSpaceIds([]);
    const fake = shell({ saved: ["b"] });
    await loadSpaces();
    expect(commandsOf(fake)).toEqual(["list_spaces_real", "get_config"]);
    expect(appStore.getState().selectedSpaceIds).toEqual(["b"]);
  });

  it("falls back to the sample spaces when the preselection cannot be saved, keeping the selection", async () => {
    shell({ saved: [], select: () => { throw "erreur E/S: disque plein"; } });
    await expect(loadSpaces()).resolves.toEqual({ kind: "failed", text: "erreur E/S: disque plein" });
    expect(appStore.getState().spaces.map((s) => s.id)).toEqual(sampleSpaces.map((s) => s.id));
  });

  it("gives up after 15 s, shows the sample spaces, and ignores the late answer", async () => {
    vi.useFakeTimers();
    let answer!: (spaces: DriveSpace[]) => void;
    const fake = shell({ list: () => new Promise((resolve) => (answer = resolve)) });
    appStore.getState().setSelectedSpaceIds(["a"]);
    const load = loadSpaces();
    await vi.advanceTimersByTimeAsync(14999);
    expect(appStore.getState().spaces).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await expect(load).resolves.toEqual({ kind: "failed", text: SPACES_TIMEOUT_TEXT });
    expect(appStore.getState().spaces.map((s) => s.name)).toContain("DPO/RSSI — Preuves");
    expect(appStore.getState().selectedSpaceIds).toEqual(["a"]);
    answer(listed);
    await vi.runAllTimersAsync();
    expect(appStore.getState().spaces.map((s) => s.id)).toEqual(sampleSpaces.map((s) => s.id));
    expect(commandsOf(fake)).toEqual(["list_spaces_real"]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each(["Session expirée : reconnectez-vous", "API Drive a refusé la requête (HTTP 401 Unauthorized)"])(
    "an expired session (%j) resets the store and leaves one notice for sign-in",
    async (text) => {
      appStore.getState().setSession({ user_email: "a@b.fr", display_name: "a", device_registered: true });
      appStore.getState().setSpaces(listed);
      appStore.getState().setSelectedSpaceIds(["a"]);
      shell({ list: () => { throw text; } });
      await expect(loadSpaces()).resolves.toEqual({ kind: "expired" });
      const state = appStore.getState();
      expect([state.screen, state.session, state.spaces, state.selectedSpaceIds]).toEqual(["login", null, [], []]);
      expect(takeSessionNotice()).toBe(SESSION_EXPIRED_NOTICE);
      expect(takeSessionNotice()).toBeNull();
    },
  );

  it("does not put its preselection over a selection the user saved while it loaded", async () => {
    let answer!: (spaces: DriveSpace[]) => void;
    const fake = shell({ saved: [], list: () => new Promise((resolve) => (answer = resolve)) });
    const load = loadSpaces();
    await saveSelectionAndPull(["b"]);
    answer(listed);
    await load;
    expect(commandsOf(fake).filter((c) => c[0] === "select_spaces")).toEqual([["select_spaces", { spaceIds: ["b"] }]]);
  });
});

describe("synchronising", () => {
  beforeEach(() => appStore.getState().setScreen("spaces"));

  it("saves the selection, starts a pull without waiting, and shows the status", async () => {
    let pullStarted = false;
    const fake = shell({ pull: () => new Promise(() => (pullStarted = true)) });
    await saveSelectionAndPull(["a", "gone"]);
    expect(commandsOf(fake)).toEqual([["select_spaces", { spaceIds: ["a", "gone"] }], "run_pull_sync"]);
    expect(pullStarted).toBe(true);
    expect(appStore.getState().screen).toBe("status");
  });

  it("a refused pull only reaches the console", async () => {
    shell({ pull: () => { throw "Synchronisation en pause"; } });
    const log = { warn: vi.fn() };
    await saveSelectionAndPull(["a"], log);
    await vi.waitFor(() => expect(log.warn).toHaveBeenCalledWith(expect.any(String), "Synchronisation en pause"));
    expect(appStore.getState().screen).toBe("status");
  });

  it("a failed save stays on the spaces and starts nothing", async () => {
    const fake = shell({ select: () => { throw "Chargez d'abord les espaces autorisés depuis l'API Drive"; } });
    await expect(saveSelectionAndPull(["a"])).rejects.toBe("Chargez d'abord les espaces autorisés depuis l'API Drive");
    expect(commandsOf(fake)).toEqual([["select_spaces", { spaceIds: ["a"] }]]);
    expect(appStore.getState().screen).toBe("spaces");
  });
});
