-- The identity of the copy a row's size and modification time were read from: its inode number
-- and its change time in nanoseconds. Size and whole-second time alone cannot tell two files of
-- the same size modified in the same second apart once they were swapped by renames (a rename
-- keeps the modification time); a rename, a new file or any write gives another inode or change
-- time, which no user can set. NULL means unknown (rows written before these columns existed):
-- such a row's stamp proves nothing, so its file is hashed once and the row recorded again.
-- ADD COLUMN cannot be guarded with IF NOT EXISTS: the runner applies this file inside one
-- transaction with its version record, so it never runs twice on the same file.

ALTER TABLE local_files ADD COLUMN inode INTEGER;
ALTER TABLE local_files ADD COLUMN ctime_ns INTEGER;
