-- Rows by the server's file id: the queue asks, before sending a remote delete, whether another
-- row now holds the same file (a move the scanner recorded meanwhile), which must never be
-- deleted on the server.

CREATE INDEX IF NOT EXISTS idx_local_files_file_id ON local_files(file_id);
