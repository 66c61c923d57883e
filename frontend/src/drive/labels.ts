// The words the Drive screens put on states, phases, levels and spaces. A value outside a table
// has no label: the screens then show nothing rather than a raw code.

import type { DriveSpace } from "../commands";

function labelFrom(table: Readonly<Record<string, string>>, value: string | null | undefined): string {
  return value != null && Object.hasOwn(table, value) ? table[value]! : "";
}

const STATE_LABELS: Readonly<Record<string, string>> = {
  idle: "Synchronisé ✓",
  syncing: "Synchronisation…",
  paused: "En pause",
  error: "Erreurs de synchronisation",
  offline: "Hors ligne",
};

const PULL_PHASE_LABELS: Readonly<Record<string, string>> = {
  idle: "En attente",
  listing: "Lecture des espaces…",
  downloading: "Téléchargement…",
  done: "Terminé ✓",
  error: "Erreur",
};

const PUSH_PHASE_LABELS: Readonly<Record<string, string>> = {
  idle: "En attente",
  scanning: "Analyse du dossier local…",
  uploading: "Envoi vers Norvane Drive…",
  done: "Terminé ✓",
  error: "Erreur",
};

const LOG_LEVEL_LABELS: Readonly<Record<string, string>> = {
  info: "Info",
  warn: "Alerte",
  error: "Erreur",
};

const FILE_SYNC_LABELS: Readonly<Record<string, string>> = {
  idle: "Synchronisé",
  pending_upload: "À envoyer",
  pending_download: "À recevoir",
  uploading: "Envoi…",
  downloading: "Réception…",
  conflict: "Conflit",
  error: "Erreur",
  ignored: "Ignoré",
};

const PIN_LABELS: Readonly<Record<string, string>> = {
  pinned: "Gardé localement",
  unpinned: "Local évictable",
  evicted: "Cloud-only",
};

export const stateLabel = (state: string | null | undefined) => labelFrom(STATE_LABELS, state);
export const pullPhaseLabel = (phase: string | null | undefined) => labelFrom(PULL_PHASE_LABELS, phase);
export const pushPhaseLabel = (phase: string | null | undefined) => labelFrom(PUSH_PHASE_LABELS, phase);
export const logLevelLabel = (level: string | null | undefined) => labelFrom(LOG_LEVEL_LABELS, level);
export const fileSyncLabel = (state: string | null | undefined) => labelFrom(FILE_SYNC_LABELS, state);
export const pinLabel = (state: string | null | undefined) => labelFrom(PIN_LABELS, state);

const SENSITIVE_LEVELS: ReadonlySet<string> = new Set(["sensitive", "hds", "dpo_restricted"]);

export interface Badge {
  className: string;
  text: string;
}

/** The one badge of a space row: web-only first, then sensitive, else the space's type. */
export function spaceBadge(space: Pick<DriveSpace, "sync_policy" | "sensitivity" | "space_type">): Badge {
  if (space.sync_policy === "web_only") return { className: "badge badge-weblonly", text: "web uniquement" };
  if (SENSITIVE_LEVELS.has(space.sensitivity)) return { className: "badge badge-sensitive", text: "sensible" };
  return { className: "badge", text: space.space_type };
}
