// The update flow: asks the program's updater for a newer version, asks the user, downloads and
// installs it with a progress display, restarts the program, and on the next start recognises
// that the update completed. What it must remember across the restart lives in three keys of the
// page's local storage. Statuses are published as the page event "norvane://update-status".

import { isDesktopShell, SHELL_OPS } from "../bridge";
import { failureText, invokeCommand } from "../commands";
import { listenEvent } from "../shell/events";
import type { CompletedUpdate, UpdateCheckOptions, UpdateCheckResult, UpdateHistory, UpdateStatus } from "./seam";

export const PENDING_UPDATE_KEY = "norvane.desktop.pending-update.v1";
export const LAST_UPDATE_KEY = "norvane.desktop.last-update.v1";
export const LAST_SEEN_VERSION_KEY = "norvane.desktop.last-seen-version.v1";
export const UPDATE_STATUS_EVENT = "norvane://update-status";
/** Download progress of `download_and_install`, sent by the program to the calling window. */
export const UPDATER_DOWNLOAD_EVENT = "norvane://updater-download";

export interface PendingUpdate {
  version: string;
  state: "downloading" | "restarting";
}

/** What the program's updater answers to a check when a newer version is offered. */
interface UpdateOffer {
  version: string;
}

type DownloadEvent =
  | { event: "Started"; contentLength?: number | null }
  | { event: "Progress"; chunkLength: number }
  | { event: "Finished" };

// ------------------------------------------------------------------ storage

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The key's JSON value; null when it is absent, does not parse, or storage cannot be read. */
function readKey(key: string): unknown {
  try {
    const raw = storage()?.getItem(key);
    return raw == null ? null : JSON.parse(raw);
  } catch {
    return null;
  }
}

// Failures to write or remove are ignored: the flow goes on without its memory.
function writeKey(key: string, value: unknown): void {
  try {
    storage()?.setItem(key, JSON.stringify(value));
  } catch {
    /* ignored */
  }
}

function removeKey(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    /* ignored */
  }
}

const isText = (v: unknown): v is string => typeof v === "string";

function readPending(): PendingUpdate | null {
  const v = readKey(PENDING_UPDATE_KEY) as Partial<PendingUpdate> | null;
  return v && typeof v === "object" && isText(v.version) && isText(v.state) ? (v as PendingUpdate) : null;
}

function readCompleted(): CompletedUpdate | null {
  const v = readKey(LAST_UPDATE_KEY) as Partial<CompletedUpdate> | null;
  return v && typeof v === "object" && isText(v.version) && isText(v.completedAt) ? (v as CompletedUpdate) : null;
}

// ------------------------------------------------------------------ statuses

export function emitUpdateStatus(status: UpdateStatus): void {
  window.dispatchEvent(new CustomEvent<UpdateStatus>(UPDATE_STATUS_EVENT, { detail: status }));
}

export function onUpdateStatus(handler: (status: UpdateStatus) => void): () => void {
  const listener = (event: Event) => handler((event as CustomEvent<UpdateStatus>).detail);
  window.addEventListener(UPDATE_STATUS_EVENT, listener);
  return () => window.removeEventListener(UPDATE_STATUS_EVENT, listener);
}

export const statusTexts = {
  checking: "Recherche d’une mise à jour…",
  upToDate: (version: string | null) =>
    version ? `Norvane Desktop ${version} est à jour.` : "Norvane Desktop est à jour.",
  available: (version: string) => `La mise à jour ${version} est disponible.`,
  downloading: (version: string, percent: number | null) =>
    percent === null
      ? `Téléchargement de la mise à jour ${version}…`
      : `Téléchargement de la mise à jour ${version} : ${percent} %`,
  restarting: (version: string) => `Mise à jour ${version} installée. Redémarrage de Norvane Desktop…`,
  error: (message: string) => `Mise à jour impossible : ${message}`,
  updated: (version: string) => `Norvane Desktop a été mise à jour avec succès vers la version ${version}.`,
  ready: (version: string) => `Norvane Desktop ${version} est installé et prêt.`,
};

export const dialogTexts = {
  alreadyUpToDate: "Norvane Desktop est déjà à jour.",
  confirm: (version: string) => `Une mise à jour Norvane Desktop ${version} est disponible. Installer maintenant ?`,
  failed: (message: string) => `Recherche de mise à jour impossible : ${message}`,
};

/** The nearest whole percent of `received` over a known, non-zero `total` (at most 100); else null. */
export function downloadPercent(received: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.min(100, Math.round((received / total) * 100));
}

// ------------------------------------------------------------------ the flow

export async function readAppVersion(): Promise<string | null> {
  if (!isDesktopShell()) return null;
  try {
    const version = await invokeCommand<unknown>(SHELL_OPS.appVersion);
    return isText(version) ? version : null;
  } catch {
    return null;
  }
}

export async function readUpdateHistory(): Promise<UpdateHistory> {
  return { currentVersion: await readAppVersion(), lastCompleted: readCompleted() };
}

// The installation under way in this page, shared by every check: the silent check and the
// preferences panel's may both find the update, but only one downloads and installs it; the other
// waits for its outcome.
let installing: Promise<UpdateCheckResult> | null = null;

function failed(failure: unknown, silent: boolean): UpdateCheckResult {
  const message = failureText(failure);
  removeKey(PENDING_UPDATE_KEY);
  if (!silent) {
    emitUpdateStatus({ stage: "error", message: statusTexts.error(message) });
    window.alert(dialogTexts.failed(message));
  }
  console.warn("[Norvane Desktop] vérification de mise à jour impossible", failure);
  return { status: "error", message };
}

async function install(version: string, silent: boolean): Promise<UpdateCheckResult> {
  try {
    writeKey(PENDING_UPDATE_KEY, { version, state: "downloading" } satisfies PendingUpdate);
    let received = 0;
    let total: number | null = null;
    const unlisten = await listenEvent(UPDATER_DOWNLOAD_EVENT, (payload) => {
      const event = payload as DownloadEvent | null;
      if (event?.event === "Started") {
        total = typeof event.contentLength === "number" ? event.contentLength : null;
      } else if (event?.event === "Progress" && typeof event.chunkLength === "number") {
        received += event.chunkLength;
      }
      const percent = downloadPercent(received, total);
      emitUpdateStatus({ stage: "downloading", version, percent, message: statusTexts.downloading(version, percent) });
    });
    try {
      await invokeCommand(SHELL_OPS.updaterDownloadAndInstall, { version });
    } finally {
      unlisten();
    }
    writeKey(PENDING_UPDATE_KEY, { version, state: "restarting" } satisfies PendingUpdate);
    emitUpdateStatus({ stage: "restarting", version, message: statusTexts.restarting(version) });
    await invokeCommand(SHELL_OPS.processRestart);
    return { status: "installed", version };
  } catch (failure) {
    return failed(failure, silent);
  }
}

export async function checkForUpdate(options?: UpdateCheckOptions): Promise<UpdateCheckResult> {
  if (!isDesktopShell()) return { status: "unavailable" };
  const silent = options?.silent ?? false;
  if (installing) return installing;
  if (!silent) emitUpdateStatus({ stage: "checking", message: statusTexts.checking });
  let offer: UpdateOffer | null;
  try {
    offer = await invokeCommand<UpdateOffer | null>(SHELL_OPS.updaterCheck);
  } catch (failure) {
    return failed(failure, silent);
  }
  if (!offer) {
    const running = await readAppVersion();
    if (!silent) {
      emitUpdateStatus({
        stage: "up-to-date",
        ...(running ? { version: running } : {}),
        message: statusTexts.upToDate(running),
      });
      window.alert(dialogTexts.alreadyUpToDate);
    }
    return { status: "up-to-date" };
  }
  const version = offer.version;
  emitUpdateStatus({ stage: "available", version, message: statusTexts.available(version) });
  if (installing) return installing;
  if (!window.confirm(dialogTexts.confirm(version))) return { status: "available", version };
  if (installing) return installing;
  const run = install(version, silent);
  installing = run;
  try {
    return await run;
  } finally {
    installing = null;
  }
}

export async function checkUpdateCompletion(): Promise<UpdateStatus | null> {
  if (!isDesktopShell()) return null;
  let pending = readPending();
  const running = await readAppVersion();
  if (!running) return null;
  // A record for another version is a download or installation that never completed: it is
  // dropped. A record for the running version proves the update completed, whatever state the
  // installer could still write before the process ended.
  if (pending && pending.version !== running) {
    removeKey(PENDING_UPDATE_KEY);
    pending = null;
  }
  const lastSeen = readKey(LAST_SEEN_VERSION_KEY);
  if (!pending && lastSeen === running) return null;
  const completedAt = new Date().toISOString();
  writeKey(LAST_UPDATE_KEY, { version: running, completedAt } satisfies CompletedUpdate);
  writeKey(LAST_SEEN_VERSION_KEY, running);
  removeKey(PENDING_UPDATE_KEY);
  const status: UpdateStatus = {
    stage: "completed",
    version: running,
    message: pending ? statusTexts.updated(running) : statusTexts.ready(running),
    completedAt,
  };
  emitUpdateStatus(status);
  return status;
}

