-- Notifiers (vantry notify): how far each one has read the event log of the
-- run it follows (run_id '' for one that follows every run), and each thing
-- it decided to tell a person, kept until its command took it, so that a
-- restart neither misses nor repeats one.
CREATE TABLE IF NOT EXISTS notify_cursors (
  consumer TEXT NOT NULL,
  run_id TEXT NOT NULL,
  last_event_id INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (consumer, run_id)
);

-- event_key names the thing waited for ("question:<run>:<task>:<attempt>:<message>",
-- "done:<run>", ...); delivered_at is set once the command took it (or gave
-- up on it after its last try: last_error then says why).
CREATE TABLE IF NOT EXISTS notify_outbox (
  consumer TEXT NOT NULL,
  run_id TEXT NOT NULL,
  event_key TEXT NOT NULL,
  kind TEXT NOT NULL,
  body_json TEXT NOT NULL,
  since_at TEXT NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0,
  next_try_at TEXT NOT NULL,
  delivered_at TEXT,
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  PRIMARY KEY (consumer, run_id, event_key)
);

CREATE INDEX IF NOT EXISTS idx_notify_outbox_due ON notify_outbox(consumer, delivered_at, next_try_at);

-- What waits for a person across every run (the board's index, a notifier
-- of every run) is read by task status and by land state, never by run.
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE INDEX IF NOT EXISTS idx_attempt_landings_state ON attempt_landings(state);
