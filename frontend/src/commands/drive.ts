// One thin wrapper per command the page calls. Inside the program each one is exactly one
// `invokeCommand` with its argument object; outside it the in-page fallback answers. A wrapper
// never catches: a failure reaches the caller as it came, and the caller decides where to show
// `failureText` of it.

import { isDesktopShell } from "../bridge";
import { createPageFallback, type PageFallback } from "./fallback";
import { invokeCommand } from "./invoke";
import type {
  ClientConfig,
  DriveSpace,
  EvictResult,
  LocalFileView,
  PinResult,
  PullProgress,
  PushProgress,
  SessionInfo,
  SyncLogEntry,
  SyncStatus,
} from "./types";

let fallback: PageFallback = createPageFallback();

/** Starts the in-page sample state afresh, as a page reload does. */
export function resetPageFallback(nowMs?: () => number): void {
  fallback = createPageFallback(nowMs);
}

export const loginReal = (email: string, password: string): Promise<SessionInfo> =>
  isDesktopShell() ? invokeCommand("login_real", { email, password }) : fallback.loginReal(email, password);

export const logout = (): Promise<void> =>
  isDesktopShell() ? invokeCommand("logout") : fallback.logout();

export const getSavedSession = (): Promise<SessionInfo | null> =>
  isDesktopShell() ? invokeCommand("get_saved_session") : fallback.getSavedSession();

export const resetPwaSession = (): Promise<void> =>
  isDesktopShell() ? invokeCommand("reset_pwa_session") : fallback.resetPwaSession();

export const getConfig = (): Promise<ClientConfig> =>
  isDesktopShell() ? invokeCommand("get_config") : fallback.getConfig();

export const setSyncRoot = (path: string): Promise<void> =>
  isDesktopShell() ? invokeCommand("set_sync_root", { path }) : fallback.setSyncRoot(path);

export const listSpacesReal = (): Promise<DriveSpace[]> =>
  isDesktopShell() ? invokeCommand("list_spaces_real") : fallback.listSpacesReal();

export const selectSpaces = (spaceIds: string[]): Promise<string[]> =>
  isDesktopShell() ? invokeCommand("select_spaces", { spaceIds }) : fallback.selectSpaces(spaceIds);

export const syncStatus = (): Promise<SyncStatus> =>
  isDesktopShell() ? invokeCommand("sync_status") : fallback.syncStatus();

export const runPullSync = (): Promise<void> =>
  isDesktopShell() ? invokeCommand("run_pull_sync") : fallback.runPullSync();

export const pullProgress = (): Promise<PullProgress> =>
  isDesktopShell() ? invokeCommand("pull_progress") : fallback.pullProgress();

export const runPushSync = (): Promise<void> =>
  isDesktopShell() ? invokeCommand("run_push_sync") : fallback.runPushSync();

export const pushProgress = (): Promise<PushProgress> =>
  isDesktopShell() ? invokeCommand("push_progress") : fallback.pushProgress();

export const getSyncLogs = (limit = 50): Promise<SyncLogEntry[]> =>
  isDesktopShell() ? invokeCommand("get_sync_logs", { limit }) : fallback.getSyncLogs(limit);

export const exportSyncLogs = (): Promise<string> =>
  isDesktopShell() ? invokeCommand("export_sync_logs") : fallback.exportSyncLogs();

export const clearSyncLogs = (): Promise<void> =>
  isDesktopShell() ? invokeCommand("clear_sync_logs") : fallback.clearSyncLogs();

export const listLocalFiles = (limit = 500, offset = 0): Promise<LocalFileView[]> =>
  isDesktopShell()
    ? invokeCommand("list_local_files", { limit, offset })
    : fallback.listLocalFiles(limit, offset);

export const copyDriveLink = (localPath: string): Promise<string> =>
  isDesktopShell() ? invokeCommand("copy_drive_link", { localPath }) : fallback.copyDriveLink(localPath);

export const openInNorvane = (localPath: string): Promise<void> =>
  isDesktopShell() ? invokeCommand("open_in_norvane", { localPath }) : fallback.openInNorvane(localPath);

export const revealInFileManager = (localPath: string): Promise<void> =>
  isDesktopShell()
    ? invokeCommand("reveal_in_file_manager", { localPath })
    : fallback.revealInFileManager(localPath);

export const pinFile = (localPath: string): Promise<PinResult> =>
  isDesktopShell() ? invokeCommand("pin_file", { localPath }) : fallback.pinFile(localPath);

export const unpinFile = (localPath: string): Promise<PinResult> =>
  isDesktopShell() ? invokeCommand("unpin_file", { localPath }) : fallback.unpinFile(localPath);

export const evictFile = (localPath: string): Promise<EvictResult> =>
  isDesktopShell() ? invokeCommand("evict_file", { localPath }) : fallback.evictFile(localPath);

export const downloadFile = (localPath: string): Promise<PinResult> =>
  isDesktopShell() ? invokeCommand("download_file", { localPath }) : fallback.downloadFile(localPath);
