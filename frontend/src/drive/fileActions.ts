// The local files screen's actions: the button of each action the program offers for a row, the
// commands it runs one after the other, and the text shown when they all succeeded.

import {
  copyDriveLink,
  downloadFile,
  evictFile,
  openInNorvane,
  pinFile,
  revealInFileManager,
  runPullSync,
  unpinFile,
  type FileAction,
  type LocalFileView,
} from "../commands";
import { formatBytes } from "./format";

export const FILES_LIST_LIMIT = 200;

export interface FileActionOutcome {
  /** The text to show once the action's commands succeeded. */
  success: string;
  /** True when the list must be read again afterwards (the row's pin state changed). */
  refresh: boolean;
}

interface FileActionSpec {
  label: string;
  run(localPath: string): Promise<FileActionOutcome>;
}

const FILE_ACTIONS: Readonly<Record<FileAction, FileActionSpec>> = {
  copy_link: {
    label: "Copier le lien",
    run: async (localPath) => ({ success: `Lien copié : ${await copyDriveLink(localPath)}`, refresh: false }),
  },
  open_in_norvane: {
    label: "Ouvrir dans Norvane",
    run: async (localPath) => {
      await openInNorvane(localPath);
      return { success: "Ouverture Norvane demandée.", refresh: false };
    },
  },
  reveal_in_file_manager: {
    label: "Révéler",
    run: async (localPath) => {
      await revealInFileManager(localPath);
      return { success: "Ouverture du gestionnaire de fichiers demandée.", refresh: false };
    },
  },
  keep_local: {
    label: "Toujours garder local",
    run: async (localPath) => {
      const pinned = await pinFile(localPath);
      if (pinned.needs_download) {
        await runPullSync();
        return { success: "Fichier épinglé : téléchargement relancé en arrière-plan.", refresh: true };
      }
      return { success: "Fichier marqué “toujours garder local”.", refresh: true };
    },
  },
  download: {
    label: "Télécharger",
    run: async (localPath) => {
      await downloadFile(localPath);
      await runPullSync();
      return { success: "Téléchargement relancé : le fichier restera évictable.", refresh: true };
    },
  },
  unpin: {
    label: "Retirer l'épinglage",
    run: async (localPath) => {
      await unpinFile(localPath);
      return { success: "Épinglage retiré : le fichier redevient évictable.", refresh: true };
    },
  },
  free_space: {
    label: "Libérer l'espace",
    run: async (localPath) => {
      const freed = await evictFile(localPath);
      return { success: `${formatBytes(freed.freed_bytes)} libérés localement.`, refresh: true };
    },
  },
};

export interface RowButton {
  action: FileAction;
  label: string;
}

/** One button per action of the row, in the row's order; an action this page does not know is left out. */
export function rowButtons(row: Pick<LocalFileView, "actions">): RowButton[] {
  return (row.actions ?? [])
    .filter((action) => Object.hasOwn(FILE_ACTIONS, action))
    .map((action) => ({ action, label: FILE_ACTIONS[action].label }));
}

/** Runs an action's commands in order; the first failure rejects and skips the rest. */
export function runFileAction(action: FileAction, localPath: string): Promise<FileActionOutcome> {
  return FILE_ACTIONS[action].run(localPath);
}

export interface FileCounters {
  cloudOnly: number;
  pending: number;
  conflicts: number;
}

export function fileCounters(files: readonly Pick<LocalFileView, "pin_state" | "sync_state">[]): FileCounters {
  let cloudOnly = 0;
  let pending = 0;
  let conflicts = 0;
  for (const file of files) {
    if (file.pin_state === "evicted") cloudOnly += 1;
    if (file.sync_state === "conflict") conflicts += 1;
    if (file.sync_state.startsWith("pending_")) pending += 1;
  }
  return { cloudOnly, pending, conflicts };
}
