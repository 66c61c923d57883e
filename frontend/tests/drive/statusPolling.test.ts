import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PullProgress, PushProgress, SyncLogEntry, SyncStatus } from "../../src/commands";
import { startStatusPolling, type StatusReads } from "../../src/drive/statusPolling";

type Read = "syncStatus" | "pullProgress" | "pushProgress" | "getSyncLogs";

/** Reads whose answers the test gives by hand, in any order. */
function manualReads() {
  const pending: Array<{ read: Read; resolve: (value: unknown) => void; reject: (failure: unknown) => void }> = [];
  const started: Read[] = [];
  const logLimits: number[] = [];
  const make = (read: Read) => (limit?: number) =>
    new Promise((resolve, reject) => {
      started.push(read);
      if (read === "getSyncLogs") logLimits.push(limit!);
      pending.push({ read, resolve, reject });
    });
  const reads = {
    syncStatus: make("syncStatus"),
    pullProgress: make("pullProgress"),
    pushProgress: make("pushProgress"),
    getSyncLogs: make("getSyncLogs"),
  } as unknown as StatusReads;
  const take = (read: Read) => {
    const index = pending.findIndex((p) => p.read === read);
    if (index < 0) throw new Error(`no ${read} waiting`);
    return pending.splice(index, 1)[0]!;
  };
  return { reads, pending, started, logLimits, take };
}

const status = (state: SyncStatus["state"]): SyncStatus => ({ state, pending_uploads: 0, pending_downloads: 0, conflicts: 0, errors: 0, last_sync_at: null });
const pull = (running: boolean) => ({ running, phase: running ? "downloading" : "done" }) as PullProgress;
const push = (running: boolean) => ({ running, phase: running ? "uploading" : "done" }) as PushProgress;

function sink() {
  return {
    seen: [] as Array<[string, unknown]>,
    status(value: SyncStatus) { this.seen.push(["status", value]); },
    pull(value: PullProgress) { this.seen.push(["pull", value]); },
    push(value: PushProgress) { this.seen.push(["push", value]); },
    logs(value: SyncLogEntry[]) { this.seen.push(["logs", value]); },
  };
}

/** Answers one whole pass, idle unless told otherwise. */
async function answerPass(m: ReturnType<typeof manualReads>, pullRunning = false, pushRunning = false) {
  m.take("syncStatus").resolve(status("idle"));
  m.take("pullProgress").resolve(pull(pullRunning));
  m.take("pushProgress").resolve(push(pushRunning));
  m.take("getSyncLogs").resolve([]);
  await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("status polling", () => {
  it("reads the four parts at once, then every 5 s while idle, asking for 6 log entries", async () => {
    const m = manualReads();
    const stop = startStatusPolling(m.reads, sink(), { warn: () => {} });
    expect(m.started).toEqual(["syncStatus", "pullProgress", "pushProgress", "getSyncLogs"]);
    await answerPass(m);
    await vi.advanceTimersByTimeAsync(4999);
    expect(m.started).toHaveLength(4);
    await vi.advanceTimersByTimeAsync(1);
    expect(m.started).toHaveLength(8);
    expect(m.logLimits).toEqual([6, 6]);
    stop();
  });

  it("polls every second while a cycle runs, and back to 5 s when it ends", async () => {
    const m = manualReads();
    const stop = startStatusPolling(m.reads, sink(), { warn: () => {} });
    await answerPass(m, true);
    // Busy flipped: a fresh pass at once, then one per second.
    expect(m.started).toHaveLength(8);
    await answerPass(m, true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(m.started).toHaveLength(12);
    await answerPass(m, false);
    expect(m.started).toHaveLength(16);
    await answerPass(m, false);
    await vi.advanceTimersByTimeAsync(4999);
    expect(m.started).toHaveLength(16);
    await vi.advanceTimersByTimeAsync(1);
    expect(m.started).toHaveLength(20);
    stop();
  });

  it("a push alone makes it busy too", async () => {
    const m = manualReads();
    const stop = startStatusPolling(m.reads, sink(), { warn: () => {} });
    await answerPass(m, false, true);
    expect(m.started).toHaveLength(8);
    stop();
  });

  it("never starts a pass while the previous one still waits for an answer", async () => {
    const m = manualReads();
    const stop = startStatusPolling(m.reads, sink(), { warn: () => {} });
    m.take("pullProgress").resolve(pull(false));
    m.take("pushProgress").resolve(push(false));
    m.take("getSyncLogs").resolve([]);
    await vi.advanceTimersByTimeAsync(20000);
    expect(m.started).toHaveLength(4);
    m.take("syncStatus").resolve(status("idle"));
    await vi.advanceTimersByTimeAsync(5000);
    expect(m.started).toHaveLength(8);
    stop();
  });

  it("drops the answers of a pass started before busy flipped, and starts the next pass once it settles", async () => {
    const m = manualReads();
    const s = sink();
    const stop = startStatusPolling(m.reads, s, { warn: () => {} });
    m.take("pullProgress").resolve(pull(true));
    await vi.advanceTimersByTimeAsync(0);
    // The old pass still waits for three answers: no new pass yet.
    expect(m.started).toHaveLength(4);
    m.take("syncStatus").resolve(status("paused"));
    m.take("pushProgress").resolve(push(false));
    m.take("getSyncLogs").reject("poisoned lock: another task failed inside");
    await vi.advanceTimersByTimeAsync(0);
    expect(s.seen).toEqual([["pull", pull(true)]]);
    expect(m.started).toHaveLength(8);
    await answerPass(m, true);
    expect(s.seen.map(([part]) => part)).toEqual(["pull", "status", "pull", "push", "logs"]);
    stop();
  });

  it("a failed read is logged and leaves the other parts to land", async () => {
    const m = manualReads();
    const s = sink();
    const log = { warn: vi.fn() };
    const stop = startStatusPolling(m.reads, s, log);
    m.take("syncStatus").reject("erreur SQLite: database is locked");
    m.take("pullProgress").resolve(pull(false));
    m.take("pushProgress").resolve(push(false));
    m.take("getSyncLogs").resolve([]);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.seen.map(([part]) => part)).toEqual(["pull", "push", "logs"]);
    expect(log.warn).toHaveBeenCalledWith(expect.stringContaining("sync_status"), "erreur SQLite: database is locked");
    stop();
  });

  it("after stop, late answers are dropped and no timer is left", async () => {
    const m = manualReads();
    const s = sink();
    const stop = startStatusPolling(m.reads, s, { warn: () => {} });
    stop();
    await answerPass(m, true);
    await vi.advanceTimersByTimeAsync(10000);
    expect(s.seen).toEqual([]);
    expect(m.started).toHaveLength(4);
    expect(vi.getTimerCount()).toBe(0);
  });
});
