-- Where an attempt's branch was pushed (the remote's name and its URL
-- without credentials) is the attempt's own fact, as its branch and
-- worktree are: read from the attempt, not from its task message. The
-- attempts dispatched before have it in that message's payload.
ALTER TABLE task_attempts ADD COLUMN remote TEXT;
ALTER TABLE task_attempts ADD COLUMN remote_url TEXT;

UPDATE task_attempts SET
  remote = (SELECT CASE WHEN json_valid(m.payload_json) THEN json_extract(m.payload_json, '$.remote') END
            FROM messages m WHERE m.thread_id = task_attempts.thread_id AND m.kind = 'task'
            ORDER BY m.created_at, m.rowid LIMIT 1),
  remote_url = (SELECT CASE WHEN json_valid(m.payload_json) THEN json_extract(m.payload_json, '$.remote_url') END
                FROM messages m WHERE m.thread_id = task_attempts.thread_id AND m.kind = 'task'
                ORDER BY m.created_at, m.rowid LIMIT 1);

-- A worker's thread leads to its attempt.
CREATE INDEX IF NOT EXISTS idx_task_attempts_thread ON task_attempts(thread_id);
