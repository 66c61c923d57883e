// Records the page reads, as the program's commands answer them (keys are the JSON keys).

export interface SessionInfo {
  user_email: string;
  display_name: string;
  device_registered: boolean;
}

export interface ClientConfig {
  api_base_url: string;
  /** Absent from the in-page sample configuration. */
  web_base_url?: string;
  sync_root: string | null;
  machine_id: string;
  device_name: string;
  selected_space_ids: string[];
  poll_interval_secs: number;
  debounce_ms: number;
}

/** One space as `list_spaces_real` answers it. */
export interface DriveSpace {
  id: string;
  name: string;
  slug: string;
  space_type: string;
  /** "allowed" or "web_only" (other values are not synchronised either). */
  sync_policy: string;
  /** "standard", "sensitive", "hds", "dpo_restricted"… */
  sensitivity: string;
}

export type SyncState = "idle" | "syncing" | "paused" | "error" | "offline";

export interface SyncStatus {
  state: SyncState;
  pending_uploads: number;
  pending_downloads: number;
  conflicts: number;
  errors: number;
  last_sync_at: number | null;
}

export interface PullProgress {
  running: boolean;
  phase: string;
  current_space: string | null;
  total_files: number;
  processed_files: number;
  downloaded_files: number;
  skipped_files: number;
  failed_files: number;
  current_file: string | null;
  last_error: string | null;
  last_event_id: number;
  finished_at: number | null;
}

export interface PushProgress {
  running: boolean;
  phase: string;
  scanned_files: number;
  queued_files: number;
  uploaded_files: number;
  noop_files: number;
  conflict_files: number;
  failed_files: number;
  rescheduled_files: number;
  pending_ops: number;
  last_error: string | null;
  finished_at: number | null;
}

export type LogLevel = "info" | "warn" | "error";
export type LogScope = "pull" | "push";

export interface SyncLogEntry {
  ts: number;
  level: LogLevel;
  scope: LogScope;
  message: string;
}

export type FileAction =
  | "copy_link"
  | "open_in_norvane"
  | "reveal_in_file_manager"
  | "download"
  | "keep_local"
  | "unpin"
  | "free_space";

export interface LocalFileView {
  local_path: string;
  space_id: string;
  file_id: string | null;
  folder_id: string | null;
  sha256: string | null;
  etag: string | null;
  version: number;
  size_bytes: number;
  mtime: number;
  sync_state: string;
  pin_state: string;
  last_error: string | null;
  updated_at: number;
  actions: FileAction[];
}

export interface PinResult {
  local_path: string;
  pin_state: string;
  needs_download: boolean;
}

export interface EvictResult {
  local_path: string;
  freed_bytes: number;
}
