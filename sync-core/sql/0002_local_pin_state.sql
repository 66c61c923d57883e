-- Local pin state: pinned (always kept on this device), unpinned (the default, evictable) or
-- evicted (local copy removed to free space; the row stays as a placeholder).
-- ADD COLUMN cannot be guarded with IF NOT EXISTS: the runner applies this file inside one
-- transaction with its version record, so it never runs twice on the same file.

ALTER TABLE local_files ADD COLUMN pin_state TEXT NOT NULL DEFAULT 'unpinned'
  CHECK (pin_state IN ('pinned','unpinned','evicted'));

CREATE INDEX IF NOT EXISTS idx_local_files_pin ON local_files(pin_state);
