-- The remote a run's code attempts are pushed to (vantry run init --push),
-- for workers on other machines: each dispatch of the run pushes there unless
-- it names another. A pruned run takes its row with it.
CREATE TABLE IF NOT EXISTS run_remotes (
  run_id TEXT PRIMARY KEY,
  remote TEXT NOT NULL,
  FOREIGN KEY (run_id) REFERENCES runs(run_id) ON DELETE CASCADE
);
