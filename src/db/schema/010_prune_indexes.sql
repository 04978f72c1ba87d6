-- Lookups that removing finished history makes.

-- A run's threads, selected by a run prune.
CREATE INDEX IF NOT EXISTS idx_threads_run ON threads(run_id);

-- The read cursors that point at a message: deleting messages checks this
-- foreign key for each one.
CREATE INDEX IF NOT EXISTS idx_thread_reads_message ON thread_reads(last_read_message_id);
