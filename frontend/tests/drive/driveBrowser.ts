// Shared pieces of the Drive screens' headless Chromium runs: opening the Drive panel on a page
// whose program side the test plays, deferred answers, and Drive records.

import type { Locator, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { UPDATE_STEP_COMMANDS } from "../browser/fakeBridge";
import { FakeBridge, programDefaults, sampleConfig, sampleSession, startHarness, type Harness } from "../browser/harness";

export { FakeBridge, sampleConfig, sampleSession };

export const SPACES = [
  { id: "11111111-1111-1111-1111-111111111111", name: "KVT — Documents généraux", slug: "kvt-general", space_type: "kvt", sync_policy: "allowed", sensitivity: "standard" },
  { id: "22222222-2222-2222-2222-222222222222", name: "Établissement — CH Démo", slug: "etab-ch-demo", space_type: "etablissement", sync_policy: "allowed", sensitivity: "sensitive" },
  { id: "33333333-3333-3333-3333-333333333333", name: "DPO/RSSI — Preuves", slug: "dpo-preuves", space_type: "dpo", sync_policy: "web_only", sensitivity: "dpo_restricted" },
  { id: "44444444-4444-4444-4444-444444444444", name: "Templates & liasses", slug: "templates", space_type: "template", sync_policy: "allowed", sensitivity: "standard" },
];

export const idlePull = {
  running: false, phase: "", current_space: null, total_files: 0, processed_files: 0, downloaded_files: 0,
  skipped_files: 0, failed_files: 0, current_file: null, last_error: null, last_event_id: 0, finished_at: null,
};

export const idlePush = {
  running: false, phase: "", scanned_files: 0, queued_files: 0, uploaded_files: 0, noop_files: 0,
  conflict_files: 0, failed_files: 0, rescheduled_files: 0, pending_ops: 0, last_error: null, finished_at: null,
};

/** An answer the test gives later: the page's call waits until `resolve` or `reject`. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (failure: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/**
 * A signed-in program with a folder: the page opens on the spaces screen. Every Drive command a
 * screen calls has a plain answer; tests change what they look at.
 */
export function signedInBridge(): FakeBridge {
  return new FakeBridge(programDefaults())
    .reply("get_saved_session", sampleSession)
    .reply("list_spaces_real", SPACES)
    .handle("select_spaces", (args) => (args.spaceIds as string[]).filter((id) => SPACES.some((s) => s.id === id && s.sync_policy === "allowed")))
    .reply("run_pull_sync", null)
    .reply("run_push_sync", null)
    .reply("pull_progress", idlePull)
    .reply("push_progress", idlePush)
    .reply("get_sync_logs", [])
    .reply("list_local_files", []);
}

/** The browser and its servers for one test file, and the checks every test ends with. */
export function useDriveHarness() {
  const state: { harness: Harness } = { harness: undefined as unknown as Harness };
  const opened: Array<{ problems: string[]; bridge: FakeBridge | null }> = [];
  beforeAll(async () => {
    state.harness = await startHarness();
    await state.harness.app.setMode("up");
  });
  afterAll(async () => {
    await state.harness?.close();
  });
  afterEach(() => {
    // An uncaught exception, a console error or a command nobody answers is a fault of the page.
    for (const { problems, bridge } of opened.splice(0)) {
      expect(problems.filter((text) => !text.includes("Failed to load resource"))).toEqual([]);
      expect(bridge?.unhandled ?? []).toEqual([]);
    }
  });

  /** Opens the page with `bridge` and the Drive panel on it; answers the page and the panel. */
  async function openDrive(bridge: FakeBridge): Promise<{ page: Page; panel: Locator; bridge: FakeBridge }> {
    const result = await state.harness.open({ bridge });
    opened.push(result);
    const { page } = result;
    // The first screen is chosen from the start-up calls: wait for them before opening the panel.
    await expect.poll(() => bridge.calls.map((c) => c.cmd).includes("get_saved_session")).toBe(true);
    await bridge.listening("norvane://navigate");
    await bridge.emit("norvane://navigate", "drive");
    const panel = page.getByRole("dialog", { name: "Drive" });
    await panel.waitFor();
    return { page, panel, bridge };
  }

  return {
    get harness() {
      return state.harness;
    },
    openDrive,
    shot: (page: Page, name: string) => state.harness.shot(page, name),
  };
}

/**
 * The calls made since the `from`-th call, without the update steps: those run on the page's own
 * timers and land between a test's calls whenever a loaded machine delays the test.
 */
export const callsSince = (bridge: FakeBridge, from: number) =>
  bridge.calls.slice(from).filter((c) => !UPDATE_STEP_COMMANDS.has(c.cmd));

/** The commands called since the `from`-th call, without their arguments. */
export const commandsSince = (bridge: FakeBridge, from: number) => callsSince(bridge, from).map((c) => c.cmd);

/** From the spaces screen to the status screen through the synchronise button. */
export async function goToStatus(panel: Locator): Promise<void> {
  await panel.getByRole("button", { name: /^Synchroniser \d+ espace\(s\)$/ }).click();
  await panel.getByRole("heading", { name: "Synchronisation", exact: true }).waitFor();
}
