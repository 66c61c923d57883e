-- Versions this client is about to put in place: a download before the rename that puts it on
-- the disk, an upload before the request that completes it on the server. A kill between that
-- step and the row's write leaves the record behind, and the next cycle settles it: the copy is
-- exactly the recorded version (same digest on the disk; the server's current version for an
-- upload), so the row is written as it would have been. Otherwise the record is dropped.
-- One record per key: a file has at most one placement under way.

CREATE TABLE IF NOT EXISTS placements (
  local_path TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('download','upload')),
  space_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  folder_id TEXT,
  version INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  etag TEXT,
  size_bytes INTEGER NOT NULL,
  recorded_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_placements_space ON placements(space_id);
