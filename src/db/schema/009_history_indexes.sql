-- Lookups into tables that grow with every message and attempt, which
-- would otherwise read the whole table.

-- The files of a thread's messages (inbox show, a woken wait).
CREATE INDEX IF NOT EXISTS idx_artifacts_message ON artifacts(message_id);

-- Threads newest first (inbox list without a filter, shell completion): the
-- listing walks this index and stops at its limit.
CREATE INDEX IF NOT EXISTS idx_threads_updated ON threads(updated_at);

-- Threads by their sender (inbox list --created-by), newest first.
CREATE INDEX IF NOT EXISTS idx_threads_created_by ON threads(created_by, updated_at);

-- The attempt that holds a worktree or a branch, looked up on every
-- dispatch of code work.
CREATE INDEX IF NOT EXISTS idx_task_attempts_worktree ON task_attempts(worktree_path);
CREATE INDEX IF NOT EXISTS idx_task_attempts_branch ON task_attempts(branch_name);
