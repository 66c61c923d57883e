-- Initial schema of the local index.
-- Every statement is guarded with IF NOT EXISTS so that an index which already holds part of
-- this schema still migrates.

CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL
);

-- One row per synchronised file, keyed by its path relative to the sync root ('/'-separated).
CREATE TABLE IF NOT EXISTS local_files (
  local_path TEXT PRIMARY KEY,
  space_id TEXT NOT NULL,
  file_id TEXT,
  folder_id TEXT,
  sha256 TEXT,
  etag TEXT,
  version INTEGER NOT NULL DEFAULT 0,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  sync_state TEXT NOT NULL DEFAULT 'idle'
    CHECK (sync_state IN ('idle','pending_upload','pending_download','uploading','downloading','conflict','error','ignored')),
  last_error TEXT,
  updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_local_files_space ON local_files(space_id);
CREATE INDEX IF NOT EXISTS idx_local_files_state ON local_files(sync_state);

-- Position of each space in the server's change feed.
CREATE TABLE IF NOT EXISTS sync_cursors (
  space_id TEXT PRIMARY KEY,
  last_event_id INTEGER NOT NULL DEFAULT 0
);

-- Remote operations still to be carried out, with retry and back-off. AUTOINCREMENT keeps ids
-- from being reused after deletes.
CREATE TABLE IF NOT EXISTS sync_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  op_type TEXT NOT NULL
    CHECK (op_type IN ('upload','download','mkdir','move','delete','restore')),
  local_path TEXT,
  remote_path TEXT,
  payload TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_sync_queue_next ON sync_queue(next_attempt_at);
