-- Where an attempt's branch was pushed (the remote's name and its URL
-- without credentials) is the attempt's own fact, as its branch and
-- worktree are: read from the attempt, not from its task message. The
-- attempts dispatched before have it in that message's payload.
ALTER TABLE task_attempts ADD COLUMN remote TEXT;
ALTER TABLE task_attempts ADD COLUMN remote_url TEXT;

UPDATE task_attempts SET remote = first.payload ->> 'remote', remote_url = first.payload ->> 'remote_url'
FROM (SELECT DISTINCT ON (m.thread_id) m.thread_id,
             CASE WHEN json_valid(m.payload_json) THEN m.payload_json::jsonb END AS payload
      FROM messages m WHERE m.kind = 'task'
      ORDER BY m.thread_id, m.created_at, m.rowid) AS first
WHERE first.thread_id = task_attempts.thread_id AND jsonb_typeof(first.payload) = 'object';

-- A worker's thread leads to its attempt.
CREATE INDEX IF NOT EXISTS idx_task_attempts_thread ON task_attempts(thread_id);
