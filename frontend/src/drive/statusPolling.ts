// The status screen's polling: one pass sends the four reads together, at once when the screen
// is shown, then every second while a cycle runs and every five seconds otherwise. A pass whose
// answers are still awaited is never joined by another one: on a slow program the reads would
// otherwise pile up one set per beat. When busy flips, the answers of older passes are dropped
// and a fresh pass runs as soon as the previous one has settled.

import { failureText, type PullProgress, type PushProgress, type SyncLogEntry, type SyncStatus } from "../commands";

export const POLL_BUSY_MS = 1000;
export const POLL_IDLE_MS = 5000;
export const STATUS_LOG_LIMIT = 6;

export interface StatusReads {
  syncStatus(): Promise<SyncStatus>;
  pullProgress(): Promise<PullProgress>;
  pushProgress(): Promise<PushProgress>;
  getSyncLogs(limit: number): Promise<SyncLogEntry[]>;
}

export interface StatusSink {
  status(status: SyncStatus): void;
  pull(pull: PullProgress): void;
  push(push: PushProgress): void;
  logs(logs: SyncLogEntry[]): void;
}

/** Calls `read` and turns a synchronous throw into a rejection, so one pass always settles. */
function attempt<T>(read: () => Promise<T>): Promise<T> {
  try {
    return Promise.resolve(read());
  } catch (failure) {
    return Promise.reject(failure);
  }
}

/** Starts polling; the returned function stops it, after which every late answer is dropped. */
export function startStatusPolling(
  reads: StatusReads,
  sink: StatusSink,
  log: Pick<Console, "warn"> = console,
): () => void {
  let stopped = false;
  let busy = false;
  let generation = 0;
  let passWaiting = false;
  let passWanted = false;
  let pullRunning = false;
  let pushRunning = false;
  let timer: ReturnType<typeof setInterval> | undefined;

  const arm = () => {
    clearInterval(timer);
    timer = setInterval(() => {
      if (!passWaiting) pass();
    }, busy ? POLL_BUSY_MS : POLL_IDLE_MS);
  };

  const noteRunning = () => {
    const nowBusy = pullRunning || pushRunning;
    if (nowBusy === busy) return;
    busy = nowBusy;
    generation += 1;
    arm();
    if (passWaiting) passWanted = true;
    else pass();
  };

  function pass(): void {
    passWaiting = true;
    const own = generation;
    const current = () => !stopped && own === generation;
    const take = <T>(name: string, read: () => Promise<T>, apply: (answer: T) => void): Promise<void> =>
      attempt(read).then(
        (answer) => {
          if (current()) apply(answer);
        },
        (failure) => {
          if (!stopped) log.warn(`[Norvane Drive] ${name} a échoué`, failureText(failure));
        },
      );
    void Promise.all([
      take("sync_status", () => reads.syncStatus(), (status) => sink.status(status)),
      take("pull_progress", () => reads.pullProgress(), (pull) => {
        sink.pull(pull);
        pullRunning = Boolean(pull.running);
        noteRunning();
      }),
      take("push_progress", () => reads.pushProgress(), (push) => {
        sink.push(push);
        pushRunning = Boolean(push.running);
        noteRunning();
      }),
      take("get_sync_logs", () => reads.getSyncLogs(STATUS_LOG_LIMIT), (logs) => sink.logs(logs)),
    ]).then(() => {
      passWaiting = false;
      if (passWanted && !stopped) {
        passWanted = false;
        pass();
      }
    });
  }

  arm();
  pass();
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
