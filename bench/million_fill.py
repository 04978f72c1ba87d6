#!/usr/bin/env python3
"""Fills a database that `inbox init` created with the history of a team that
ran for weeks: 1,000 finished runs of 50 tasks (each task one attempt on a
thread of its own), 50,000 threads outside runs, 1,000,000 messages (ten a
thread), 200,000 artifacts, the event of every message and the scheduler's
events of every task. One transaction, one prepared statement per table.

usage: million_fill.py DB [SCALE]   (SCALE divides every count; 1 = a million)
"""
import sqlite3
import sys
import time

db_path = sys.argv[1]
scale = int(sys.argv[2]) if len(sys.argv) > 2 else 1
runs, tasks_per_run = 1000 // scale, 50
plain_threads = 50000 // scale
messages_per_thread = 10
at = "2026-01-05T10:00:00.000000000Z"

start = time.monotonic()
con = sqlite3.connect(db_path, isolation_level=None)
con.execute("PRAGMA journal_mode = WAL")
con.execute("BEGIN IMMEDIATE")
counts = {}


def insert(table, columns, rows):
    sql = "INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(columns), ", ".join("?" * len(columns)))
    cur = con.executemany(sql, rows)
    counts[table] = counts.get(table, 0) + cur.rowcount


def thread_rows():
    for r in range(runs):
        for t in range(tasks_per_run):
            yield ("thr_h%05d%03d" % (r, t), "hist-%d" % r, "t%d" % t, "Task %d" % t, "vantry", "w%d" % (t % 8), "done",
                   "normal", "msg_h%05d%03d_9" % (r, t), at, at)
    for p in range(plain_threads):
        yield ("thr_p%06d" % p, "", "", "Note %d" % p, "a%d" % (p % 50), "b%d" % (p % 50), "done", "normal",
               "msg_p%06d_9" % p, at, at)


thread_ids = []
insert("threads", ["thread_id", "run_id", "task_id", "subject", "created_by", "assigned_to", "status", "priority",
                   "latest_message_id", "created_at", "updated_at"],
       (row for row in thread_rows() if not thread_ids.append((row[0], row[1], row[2], row[4], row[5]))))


def message_rows():
    for thread_id, _, _, sender, to in thread_ids:
        stem = "msg_" + thread_id[4:]
        for m in range(messages_per_thread):
            kind = "task" if m == 0 else ("result" if m == messages_per_thread - 1 else "progress")
            yield (stem + "_%d" % m, thread_id, sender, to, kind, "step %d" % m, "body of step %d" % m, "{}", at)


insert("messages", ["message_id", "thread_id", "from_agent", "to_agent", "kind", "summary", "body", "payload_json",
                    "created_at"], message_rows())


def artifact_rows():
    n = 0
    for thread_id, *_ in thread_ids:
        stem = "msg_" + thread_id[4:]
        for m in (3, 7):
            n += 1
            yield ("art_%07d" % n, stem + "_%d" % m, "/work/out/%d.txt" % n, "file", "{}", at)


insert("artifacts", ["artifact_id", "message_id", "path", "kind", "metadata_json", "created_at"], artifact_rows())


def event_rows():
    for thread_id, run_id, task_id, *_ in thread_ids:
        stem = "msg_" + thread_id[4:]
        for m in range(messages_per_thread):
            yield (run_id, task_id, thread_id, "inbox", "thread_message_sent", stem + "_%d" % m, "step", "{}", at)
        if run_id:
            for event in ("task_added", "task_ready", "task_dispatched", "task_done"):
                yield (run_id, task_id, thread_id, "vantry", event, None, task_id, "{}", at)


insert("events", ["run_id", "task_id", "thread_id", "source", "event_type", "message_id", "summary", "payload_json",
                  "created_at"], event_rows())

insert("runs", ["run_id", "goal", "summary", "status", "created_at", "updated_at"],
       (("hist-%d" % r, "goal %d" % r, "", "done", at, at) for r in range(runs)))
insert("tasks", ["run_id", "task_id", "title", "summary", "status", "default_to", "priority", "acceptance_json",
                 "latest_attempt_no", "created_at", "updated_at"],
       (("hist-%d" % r, "t%d" % t, "Task %d" % t, "", "done", "w%d" % (t % 8), "normal", "[]", 1, at, at)
        for r in range(runs) for t in range(tasks_per_run)))
insert("task_dependencies", ["run_id", "task_id", "depends_on_task_id"],
       (("hist-%d" % r, "t%d" % t, "t%d" % (t - 1)) for r in range(runs) for t in range(1, tasks_per_run)))
insert("task_attempts", ["run_id", "task_id", "attempt_no", "assigned_to", "thread_id", "status", "workspace_status",
                         "created_at", "updated_at"],
       (("hist-%d" % r, "t%d" % t, 1, "w%d" % (t % 8), "thr_h%05d%03d" % (r, t), "done", "", at, at)
        for r in range(runs) for t in range(tasks_per_run)))
con.execute("COMMIT")
con.close()
print("filled in %.1f s: %s" % (time.monotonic() - start,
                                ", ".join("%s %d" % (k, v) for k, v in sorted(counts.items()))))
