// What the status screen derives from the last answers: the state it shows, the pull and push
// lines, and whether anything it shows says that the Drive session has expired.

import { isSessionExpiredText, type PullProgress, type PushProgress, type SyncLogEntry } from "../commands";
import { pullPercent } from "./format";
import { pullPhaseLabel, pushPhaseLabel } from "./labels";

export const isBusy = (pull: PullProgress | null, push: PushProgress | null): boolean =>
  Boolean(pull?.running) || Boolean(push?.running);

/** A running cycle wins over whatever the index's status says. */
export function shownState(busy: boolean, status: { state: string } | null): string {
  if (busy) return "syncing";
  return status?.state ?? "idle";
}

/** A pull's block is shown while it runs and after it ended; a pull that never ran shows nothing. */
export const showsPull = (pull: PullProgress | null): pull is PullProgress =>
  pull !== null && (pull.running || pull.phase === "done" || pull.phase === "error");

export const showsPush = (push: PushProgress | null): push is PushProgress =>
  push !== null && (push.running || push.phase === "done" || push.phase === "error");

export function pullHeadline(pull: PullProgress): string {
  let text = `Réception : ${pullPhaseLabel(pull.phase)}`;
  if (pull.current_space) text += ` — ${pull.current_space}`;
  const percent = pullPercent(pull);
  if (percent !== null) text += ` (${pull.processed_files}/${pull.total_files} — ${percent} %)`;
  return text;
}

/** The counts of a finished pull; none while it runs or after it failed. */
export function pullCounts(pull: PullProgress): string | null {
  if (pull.running || pull.phase !== "done") return null;
  let text = `${pull.downloaded_files} téléchargé(s), ${pull.skipped_files} déjà à jour`;
  if (pull.failed_files > 0) text += `, ${pull.failed_files} échec(s)`;
  return text;
}

export function pushHeadline(push: PushProgress): string {
  let text = `Envoi : ${pushPhaseLabel(push.phase)}`;
  if (push.running && push.phase === "scanning") text += ` (${push.scanned_files} fichier(s) analysé(s))`;
  return text;
}

/** The counts of an ended push, failed or not; each optional part only when its count is above 0. */
export function pushCounts(push: PushProgress): string | null {
  if (push.running || (push.phase !== "done" && push.phase !== "error")) return null;
  let text = `${push.uploaded_files} envoyé(s), ${push.noop_files} déjà connu(s)`;
  if (push.conflict_files > 0) text += `, ${push.conflict_files} conflit(s)`;
  if (push.rescheduled_files > 0) text += `, ${push.rescheduled_files} nouvel essai planifié`;
  if (push.failed_files > 0) text += `, ${push.failed_files} échec(s)`;
  if (push.pending_ops > 0) text += ` — ${push.pending_ops} en attente`;
  return text;
}

/** True when a cycle error, the action error or a shown log line says the session is gone. */
export function sessionExpired(
  pull: PullProgress | null,
  push: PushProgress | null,
  actionError: string | null,
  logs: readonly SyncLogEntry[],
): boolean {
  const texts = [pull?.last_error, push?.last_error, actionError, ...logs.map((entry) => entry.message)];
  return texts.some((text) => typeof text === "string" && text !== "" && isSessionExpiredText(text));
}
