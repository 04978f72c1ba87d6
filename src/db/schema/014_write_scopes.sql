-- Write scopes: the paths a task says it changes (vantry task add --paths,
-- inbox scope --add), as normalised git pathspec globs in the order given. A
-- task without rows has no scope. A worker's widening names its agent.
CREATE TABLE IF NOT EXISTS task_paths (
  run_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  glob TEXT NOT NULL,
  position INTEGER NOT NULL,
  added_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  PRIMARY KEY (run_id, task_id, glob),
  FOREIGN KEY (run_id) REFERENCES runs(run_id) ON DELETE CASCADE
);

-- A run's scope settings (vantry run init --paths, --scope-enforce): the
-- globs of a task added without its own, one per line, and whether a commit
-- outside its scope is warned about or refused.
CREATE TABLE IF NOT EXISTS run_scopes (
  run_id TEXT PRIMARY KEY,
  default_paths TEXT NOT NULL DEFAULT '',
  enforcement TEXT NOT NULL DEFAULT 'warn',
  FOREIGN KEY (run_id) REFERENCES runs(run_id) ON DELETE CASCADE
);
