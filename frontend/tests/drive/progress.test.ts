import { describe, expect, it } from "vitest";
import type { PullProgress, PushProgress, SyncLogEntry } from "../../src/commands";
import { logLevelLabel, pinLabel, fileSyncLabel, pullPhaseLabel, pushPhaseLabel, spaceBadge, stateLabel } from "../../src/drive/labels";
import {
  pullCounts,
  pullHeadline,
  pushCounts,
  pushHeadline,
  sessionExpired,
  shownState,
  showsPull,
  showsPush,
} from "../../src/drive/progress";

const pull = (fields: Partial<PullProgress> = {}): PullProgress => ({
  running: false, phase: "done", current_space: null, total_files: 0, processed_files: 0, downloaded_files: 0,
  skipped_files: 0, failed_files: 0, current_file: null, last_error: null, last_event_id: 0, finished_at: null,
  ...fields,
});

const push = (fields: Partial<PushProgress> = {}): PushProgress => ({
  running: false, phase: "done", scanned_files: 0, queued_files: 0, uploaded_files: 0, noop_files: 0,
  conflict_files: 0, failed_files: 0, rescheduled_files: 0, pending_ops: 0, last_error: null, finished_at: null,
  ...fields,
});

describe("labels", () => {
  it.each([
    [stateLabel, "idle", "Synchronisé ✓"],
    [stateLabel, "syncing", "Synchronisation…"],
    [stateLabel, "offline", "Hors ligne"],
    [stateLabel, "toString", ""],
    [pullPhaseLabel, "listing", "Lecture des espaces…"],
    [pullPhaseLabel, "scanning", ""],
    [pushPhaseLabel, "scanning", "Analyse du dossier local…"],
    [pushPhaseLabel, "uploading", "Envoi vers Norvane Drive…"],
    [pushPhaseLabel, "", ""],
    [logLevelLabel, "warn", "Alerte"],
    [logLevelLabel, "debug", ""],
    [fileSyncLabel, "pending_download", "À recevoir"],
    [fileSyncLabel, "uploading", "Envoi…"],
    [pinLabel, "evicted", "Cloud-only"],
    [pinLabel, "unpinned", "Local évictable"],
  ])("%o of %j is %j", (label, value, text) => {
    expect(label(value)).toBe(text);
  });

  it.each([
    [{ sync_policy: "web_only", sensitivity: "dpo_restricted", space_type: "dpo" }, "badge badge-weblonly", "web uniquement"],
    [{ sync_policy: "allowed", sensitivity: "sensitive", space_type: "etablissement" }, "badge badge-sensitive", "sensible"],
    [{ sync_policy: "allowed", sensitivity: "hds", space_type: "x" }, "badge badge-sensitive", "sensible"],
    [{ sync_policy: "allowed", sensitivity: "standard", space_type: "kvt" }, "badge", "kvt"],
    [{ sync_policy: "denied", sensitivity: "standard", space_type: "template" }, "badge", "template"],
  ])("space %j has the badge %j %j", (space, className, text) => {
    expect(spaceBadge(space)).toEqual({ className, text });
  });
});

describe("state shown", () => {
  it("a running cycle wins over the index's status", () => {
    expect(shownState(true, { state: "paused" })).toBe("syncing");
    expect(shownState(false, { state: "paused" })).toBe("paused");
    expect(shownState(false, null)).toBe("idle");
  });
});

describe("pull block", () => {
  it.each([
    ["a pull that never ran shows no block", pull({ phase: "" }), false],
    ["an idle pull shows no block", pull({ phase: "idle" }), false],
    ["a running pull in an unknown phase shows its block", pull({ running: true, phase: "mystery" }), true],
    ["a failed pull shows its block", pull({ phase: "error" }), true],
  ])("%s", (_case, progress, shown) => {
    expect(showsPull(progress)).toBe(shown);
  });

  it.each([
    [pull({ running: true, phase: "listing" }), "Réception : Lecture des espaces…"],
    [pull({ running: true, phase: "downloading", current_space: "KVT", total_files: 3, processed_files: 1 }), "Réception : Téléchargement… — KVT (1/3 — 33 %)"],
    [pull({ running: true, phase: "downloading", total_files: 3, processed_files: 2 }), "Réception : Téléchargement… (2/3 — 67 %)"],
    [pull({ running: true, phase: "mystery" }), "Réception : "],
  ])("%j reads %j", (progress, text) => {
    expect(pullHeadline(progress)).toBe(text);
  });

  it.each([
    [pull({ downloaded_files: 4, skipped_files: 2 }), "4 téléchargé(s), 2 déjà à jour"],
    [pull({ downloaded_files: 4, skipped_files: 2, failed_files: 1 }), "4 téléchargé(s), 2 déjà à jour, 1 échec(s)"],
    [pull({ phase: "error", downloaded_files: 4, failed_files: 1 }), null],
    [pull({ running: true, phase: "done" }), null],
  ])("%j counts %j", (progress, text) => {
    expect(pullCounts(progress)).toBe(text);
  });
});

describe("push block", () => {
  it("shows its block only when it runs or ended", () => {
    expect(showsPush(push({ phase: "" }))).toBe(false);
    expect(showsPush(push({ running: true, phase: "scanning" }))).toBe(true);
    expect(showsPush(null)).toBe(false);
  });

  it.each([
    [push({ running: true, phase: "scanning", scanned_files: 12 }), "Envoi : Analyse du dossier local… (12 fichier(s) analysé(s))"],
    [push({ running: true, phase: "uploading", scanned_files: 12 }), "Envoi : Envoi vers Norvane Drive…"],
    [push({ phase: "scanning", scanned_files: 12 }), "Envoi : Analyse du dossier local…"],
    [push({ running: true, phase: "other" }), "Envoi : "],
  ])("%j reads %j", (progress, text) => {
    expect(pushHeadline(progress)).toBe(text);
  });

  it.each([
    ["nothing optional", push({ uploaded_files: 2, noop_files: 1 }), "2 envoyé(s), 1 déjà connu(s)"],
    ["pending only", push({ uploaded_files: 2, noop_files: 1, pending_ops: 3 }), "2 envoyé(s), 1 déjà connu(s) — 3 en attente"],
    [
      "every part, in order",
      push({ uploaded_files: 2, noop_files: 1, conflict_files: 1, rescheduled_files: 2, failed_files: 3, pending_ops: 4 }),
      "2 envoyé(s), 1 déjà connu(s), 1 conflit(s), 2 nouvel essai planifié, 3 échec(s) — 4 en attente",
    ],
    ["a failed push still counts", push({ phase: "error", failed_files: 1 }), "0 envoyé(s), 0 déjà connu(s), 1 échec(s)"],
    ["a running push does not", push({ running: true, phase: "uploading", uploaded_files: 2 }), null],
  ])("%s", (_case, progress, text) => {
    expect(pushCounts(progress)).toBe(text);
  });
});

describe("session expiry on the status screen", () => {
  const log = (message: string): SyncLogEntry => ({ ts: 1, level: "error", scope: "pull", message });
  it.each([
    ["nothing", null, null, null, [], false],
    ["a pull error", pull({ last_error: "Session expirée : reconnectez-vous" }), null, null, [], true],
    ["a push error", null, push({ last_error: "upload-intent refusé (HTTP 401 Unauthorized)" }), null, [], true],
    ["the action error", null, null, "SESSION EXPIRÉE", [], true],
    ["a log message", null, null, null, [log("ok"), log("Session expirée : reconnectez-vous")], true],
    ["other failures", pull({ last_error: "API Drive inaccessible" }), push({ last_error: "" }), "Synchronisation en pause", [log("ok")], false],
  ])("%s", (_case, pullProgress, pushProgress, actionError, logs, expired) => {
    expect(sessionExpired(pullProgress, pushProgress, actionError, logs)).toBe(expired);
  });
});
