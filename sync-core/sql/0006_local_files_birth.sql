-- Which file a row's copy is: the device of its file system and its birth time in nanoseconds,
-- beside its inode number. File systems hand a freed inode number to the next file created, so a
-- new name whose inode number is that of a row whose name is gone may be an unrelated file saved
-- just after a delete; only the same device, inode number and birth time prove the same file.
-- NULL means unknown: rows written before these columns existed, and copies on a file system that
-- keeps no birth time. Such a row proves nothing by its identity (its content still proves a move).
-- ADD COLUMN cannot be guarded with IF NOT EXISTS: the runner applies this file inside one
-- transaction with its version record, so it never runs twice on the same file.

ALTER TABLE local_files ADD COLUMN device INTEGER;
ALTER TABLE local_files ADD COLUMN birth_ns INTEGER;
