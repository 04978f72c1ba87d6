-- The team's branch a run's landed work goes on to (vantry run init
-- --onto): every land of the run fast-forwards it unless told another.
CREATE TABLE IF NOT EXISTS run_onto_branches (
  run_id TEXT PRIMARY KEY,
  branch TEXT NOT NULL,
  FOREIGN KEY (run_id) REFERENCES runs(run_id) ON DELETE CASCADE
);
