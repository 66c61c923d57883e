// What the commands answer when the page is opened in an ordinary browser, outside the program:
// sample data held in the page, so every screen can be shown and worked on without native code.
// It never reaches the network or the disk, and it is lost when the page reloads.

import { isSyncAllowed } from "./spaces";
import type {
  ClientConfig,
  DriveSpace,
  EvictResult,
  LocalFileView,
  LogLevel,
  LogScope,
  PinResult,
  PullProgress,
  PushProgress,
  SessionInfo,
  SyncLogEntry,
  SyncStatus,
} from "./types";

export const PAGE_LOG_LIMIT = 2000;

export const FALLBACK_TEXTS = {
  passwordRequired: "Mot de passe requis",
  invalidEmail: "Email invalide",
  emptyLog: "Journal vide : lancez d'abord une synchronisation",
  exportedLogPath: "journal-mock://norvane-drive-sync.log",
  pullDone: "Cycle de réception mock terminé : aucun fichier à recevoir",
  pushDone: "Cycle d'envoi mock terminé : aucun fichier à envoyer",
  desktopOnly: "Action disponible uniquement dans l’app desktop installée",
  evictDesktopOnly: "Libérer l’espace nécessite l’app desktop installée",
} as const;

export const sampleSpaces: readonly DriveSpace[] = Object.freeze([
  {
    id: "11111111-1111-1111-1111-111111111111",
    name: "KVT — Documents généraux",
    slug: "kvt-general",
    space_type: "kvt",
    sync_policy: "allowed",
    sensitivity: "standard",
  },
  {
    id: "22222222-2222-2222-2222-222222222222",
    name: "Établissement — CH Démo",
    slug: "etab-ch-demo",
    space_type: "etablissement",
    sync_policy: "allowed",
    sensitivity: "sensitive",
  },
  {
    id: "33333333-3333-3333-3333-333333333333",
    name: "DPO/RSSI — Preuves",
    slug: "dpo-preuves",
    space_type: "dpo",
    sync_policy: "web_only",
    sensitivity: "dpo_restricted",
  },
  {
    id: "44444444-4444-4444-4444-444444444444",
    name: "Templates & liasses",
    slug: "templates",
    space_type: "template",
    sync_policy: "allowed",
    sensitivity: "standard",
  },
].map((space) => Object.freeze(space)));

const idlePullProgress: Readonly<PullProgress> = Object.freeze({
  running: false,
  phase: "idle",
  current_space: null,
  total_files: 0,
  processed_files: 0,
  downloaded_files: 0,
  skipped_files: 0,
  failed_files: 0,
  current_file: null,
  last_error: null,
  last_event_id: 0,
  finished_at: null,
});

const idlePushProgress: Readonly<PushProgress> = Object.freeze({
  running: false,
  phase: "idle",
  scanned_files: 0,
  queued_files: 0,
  uploaded_files: 0,
  noop_files: 0,
  conflict_files: 0,
  failed_files: 0,
  rescheduled_files: 0,
  pending_ops: 0,
  last_error: null,
  finished_at: null,
});

function failWith(text: string): Promise<never> {
  return Promise.reject(new Error(text));
}

/** One page's worth of sample state; `nowMs` is the page clock (tests pin it). */
export function createPageFallback(nowMs: () => number = Date.now) {
  const sampleConfig: ClientConfig = {
    api_base_url: "http://127.0.0.1:8000",
    sync_root: null,
    machine_id: "browser-mock",
    device_name: "Navigateur (mock)",
    selected_space_ids: [],
    poll_interval_secs: 30,
    debounce_ms: 2000,
  };
  // Newest first.
  let pageSyncLog: SyncLogEntry[] = [];

  function appendPageLog(level: LogLevel, scope: LogScope, message: string): void {
    const ts = Math.floor(nowMs() / 1000);
    pageSyncLog.unshift({ ts, level, scope, message });
    if (pageSyncLog.length > PAGE_LOG_LIMIT) pageSyncLog.length = PAGE_LOG_LIMIT;
  }

  const pinResult = (localPath: string, pinState: string, needsDownload: boolean): PinResult => ({
    local_path: localPath,
    pin_state: pinState,
    needs_download: needsDownload,
  });

  return {
    async loginReal(email: string, password: string): Promise<SessionInfo> {
      if (password.trim() === "") throw new Error(FALLBACK_TEXTS.passwordRequired);
      if (!email.includes("@") || email.trim().length < 5) throw new Error(FALLBACK_TEXTS.invalidEmail);
      const localPart = email.slice(0, email.indexOf("@"));
      return { user_email: email, display_name: localPart.replaceAll(".", " "), device_registered: true };
    },
    async logout(): Promise<void> {},
    async getSavedSession(): Promise<SessionInfo | null> {
      return null;
    },
    async resetPwaSession(): Promise<void> {},
    async getConfig(): Promise<ClientConfig> {
      return { ...sampleConfig, selected_space_ids: [...sampleConfig.selected_space_ids] };
    },
    async setSyncRoot(path: string): Promise<void> {
      sampleConfig.sync_root = path;
    },
    async listSpacesReal(): Promise<DriveSpace[]> {
      return sampleSpaces.map((space) => ({ ...space }));
    },
    async selectSpaces(spaceIds: readonly string[]): Promise<string[]> {
      const kept = sampleSpaces
        .filter((space) => isSyncAllowed(space) && spaceIds.includes(space.id))
        .map((space) => space.id);
      sampleConfig.selected_space_ids = kept;
      return [...kept];
    },
    async syncStatus(): Promise<SyncStatus> {
      return { state: "idle", pending_uploads: 0, pending_downloads: 0, conflicts: 0, errors: 0, last_sync_at: null };
    },
    async runPullSync(): Promise<void> {
      appendPageLog("info", "pull", FALLBACK_TEXTS.pullDone);
    },
    async pullProgress(): Promise<PullProgress> {
      return { ...idlePullProgress };
    },
    async runPushSync(): Promise<void> {
      appendPageLog("info", "push", FALLBACK_TEXTS.pushDone);
    },
    async pushProgress(): Promise<PushProgress> {
      return { ...idlePushProgress };
    },
    async getSyncLogs(limit: number): Promise<SyncLogEntry[]> {
      return pageSyncLog.slice(0, Math.max(0, limit)).map((entry) => ({ ...entry }));
    },
    exportSyncLogs(): Promise<string> {
      if (pageSyncLog.length === 0) return failWith(FALLBACK_TEXTS.emptyLog);
      return Promise.resolve(FALLBACK_TEXTS.exportedLogPath);
    },
    async clearSyncLogs(): Promise<void> {
      pageSyncLog = [];
    },
    async listLocalFiles(_limit: number, _offset: number): Promise<LocalFileView[]> {
      return [];
    },
    copyDriveLink(_localPath: string): Promise<string> {
      return failWith(FALLBACK_TEXTS.desktopOnly);
    },
    openInNorvane(_localPath: string): Promise<void> {
      return failWith(FALLBACK_TEXTS.desktopOnly);
    },
    revealInFileManager(_localPath: string): Promise<void> {
      return failWith(FALLBACK_TEXTS.desktopOnly);
    },
    async pinFile(localPath: string): Promise<PinResult> {
      return pinResult(localPath, "pinned", false);
    },
    async unpinFile(localPath: string): Promise<PinResult> {
      return pinResult(localPath, "unpinned", false);
    },
    evictFile(_localPath: string): Promise<EvictResult> {
      return failWith(FALLBACK_TEXTS.evictDesktopOnly);
    },
    async downloadFile(localPath: string): Promise<PinResult> {
      return pinResult(localPath, "unpinned", true);
    },
  };
}

export type PageFallback = ReturnType<typeof createPageFallback>;
