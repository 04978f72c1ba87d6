-- The process that holds a lease for its agent (inbox work), and what it last
-- saw: the runner's host and process id, the time of the lease's last renewal
-- and of the agent's last output. A leader tells a runner that is gone (no
-- renewal) from an agent that is alive but silent by them. Leases taken by
-- hand leave the runner columns NULL.
ALTER TABLE leases ADD COLUMN runner_host TEXT;
ALTER TABLE leases ADD COLUMN runner_pid BIGINT;
ALTER TABLE leases ADD COLUMN renewed_at TEXT;
ALTER TABLE leases ADD COLUMN output_at TEXT;
