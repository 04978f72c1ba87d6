-- Landing finished work: the branch a run's results are merged into, and
-- what became of each attempt's result there. Both tables only gain rows
-- once a run lands; a run that never does has none.
CREATE TABLE IF NOT EXISTS run_landings (
  run_id TEXT PRIMARY KEY,
  landing_branch TEXT NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (run_id) REFERENCES runs(run_id)
);

-- state: "landed" (landed_commit is the merge on the landing branch),
-- "conflict" or "check_failed" (detail says what failed).
CREATE TABLE IF NOT EXISTS attempt_landings (
  run_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  attempt_no INTEGER NOT NULL,
  state TEXT NOT NULL,
  landed_commit TEXT,
  detail TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  PRIMARY KEY (run_id, task_id, attempt_no)
);
