-- How a run's and a task's dispatches decide on a worktree: "auto" (the
-- task is recognised as code work or not), "always" or "never". A task's
-- own setting wins over its run's unless it is "auto".
ALTER TABLE runs ADD COLUMN code_work TEXT NOT NULL DEFAULT 'auto';
ALTER TABLE tasks ADD COLUMN code_work TEXT NOT NULL DEFAULT 'auto';
-- Set when the run was cancelled as a whole: such a run stays cancelled,
-- while one whose status only came from cancelled tasks follows its tasks.
ALTER TABLE runs ADD COLUMN cancelled_at TEXT;
-- The worker of a dispatched task's next attempt, when the leader named one
-- after the dispatch (vantry task set --default-to); cleared by the next
-- dispatch of the task.
ALTER TABLE tasks ADD COLUMN next_to TEXT;
