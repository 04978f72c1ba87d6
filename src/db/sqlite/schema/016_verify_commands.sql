-- The commands that must pass on the merged tree for a task's result to
-- land: a run's defaults (vantry run init --verify), copied into each task
-- added without its own (vantry task add --verify), and the last result of
-- each task's command (last_result '' until a land ran it, then 'passed' or
-- 'failed', with the attempt it judged). A pruned run takes its rows along.
CREATE TABLE IF NOT EXISTS run_verify_commands (
  run_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  command TEXT NOT NULL,
  PRIMARY KEY (run_id, position),
  FOREIGN KEY (run_id) REFERENCES runs(run_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS task_verify_commands (
  run_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  command TEXT NOT NULL,
  last_result TEXT NOT NULL DEFAULT '',
  last_attempt_no INTEGER,
  last_run_at TEXT,
  PRIMARY KEY (run_id, task_id, position),
  FOREIGN KEY (run_id, task_id) REFERENCES tasks(run_id, task_id) ON DELETE CASCADE
);
