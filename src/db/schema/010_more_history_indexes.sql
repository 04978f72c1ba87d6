-- Lookups that trimming history and listing by status make.

-- A run's threads, selected by a run prune.
CREATE INDEX IF NOT EXISTS idx_threads_run ON threads(run_id);

-- The read cursors that point at a message: deleting messages checks this
-- foreign key for each one.
CREATE INDEX IF NOT EXISTS idx_thread_reads_message ON thread_reads(last_read_message_id);

-- Threads of one status newest first (inbox list --status S): the listing
-- walks this index and stops at its limit instead of sorting every thread
-- of that status.
CREATE INDEX IF NOT EXISTS idx_threads_status_updated ON threads(status, updated_at);
