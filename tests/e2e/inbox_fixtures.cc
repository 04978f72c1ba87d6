#include "inbox_fixtures.h"

#include <gtest/gtest.h>

#include "base/ids.h"
#include "base/time.h"
#include "db/db.h"
#include "engine.h"
#include "harness.h"

namespace e2e {
namespace {

bool ExecIn(db::Db& db, const std::string& sql, const std::vector<std::string>& params) {
  auto stmt = db.Prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message << " in " << sql;
    return false;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i] == "<null>")
      stmt->Bind(static_cast<int>(i + 1), db::kNull);
    else
      stmt->Bind(static_cast<int>(i + 1), params[i]);
  }
  if (auto st = stmt->Run(); !st) {
    ADD_FAILURE() << st.error().message << " in " << sql;
    return false;
  }
  return true;
}

db::Db OpenForWrite(const std::string& path) { return OpenTestDatabase(path, true); }

}  // namespace

SeededThread SeedPendingThread(const std::string& db, const SeedThread& seed) {
  auto init = Inbox(db, {"init"});
  EXPECT_EQ(init.exit_code, 0) << init.err;
  SeededThread t{seed.thread_id.empty() ? NewId("thr") : seed.thread_id, NewId("run"), NewId("task"), NewId("msg")};
  const std::string now = FormatTime(NowUtc());
  db::Db conn = OpenForWrite(db);
  bool ok =
      ExecIn(conn, OnPostgres() ? "BEGIN" : "BEGIN IMMEDIATE", {}) &&
      ExecIn(conn,
             "INSERT INTO threads (thread_id, run_id, task_id, subject, created_by, assigned_to, status, "
             "priority, latest_message_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'normal', ?, ?, ?)",
             {t.thread_id, t.run_id, t.task_id, seed.subject, seed.created_by, seed.assigned_to, seed.status,
              t.message_id, now, now}) &&
      ExecIn(conn,
             "INSERT INTO messages (message_id, thread_id, from_agent, to_agent, kind, summary, body, "
             "payload_json, created_at) VALUES (?, ?, ?, ?, 'task', ?, '', '{}', ?)",
             {t.message_id, t.thread_id, seed.created_by, seed.assigned_to, seed.subject, now}) &&
      ExecIn(conn,
             "INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, "
             "payload_json, created_at) VALUES (?, ?, ?, 'inbox', 'thread_created', ?, ?, '{}', ?)",
             {t.run_id, t.task_id, t.thread_id, t.message_id, seed.subject, now}) &&
      ExecIn(conn, "COMMIT", {});
  EXPECT_TRUE(ok) << "seeding thread " << t.thread_id;
  return t;
}

SeededThread SeedThreadWithLease(const std::string& db, const std::string& status,
                                 const std::vector<std::string>& lease) {
  auto t = SeedThreadInStatus(db, status);
  if (!lease.empty())
    ExecSql(db, "INSERT INTO leases (thread_id, agent_id, lease_token, claimed_at, expires_at, released_at) VALUES (?, ?, 'lease_old', ?, ?, ?)",
            {t.thread_id, lease.at(0), StoredTimeFromNow(-900), lease.at(1), lease.at(2)});
  return t;
}

std::string ThreadFootprint(const std::string& db, const std::string& thread_id) {
  const std::string where = "thread_id='" + thread_id + "'";
  return QueryScalar(db, "SELECT (SELECT count(*) FROM messages WHERE " + where +
                             ") || '/' || (SELECT count(*) FROM events WHERE " + where +
                             ") || '/' || (SELECT count(*) FROM artifacts) || '/' || "
                             "(SELECT status || ':' || assigned_to || ':' || latest_message_id || ':' || updated_at "
                             "FROM threads WHERE " +
                             where +
                             ") || '/' || (SELECT coalesce(group_concat(agent_id || ':' || lease_token || ':' || "
                             "expires_at || ':' || coalesce(released_at, 'active')), 'none') FROM leases WHERE " +
                             where + ")");
}

std::string WithThreadId(std::string text, const std::string& thread_id) {
  if (auto pos = text.find("%s"); pos != std::string::npos) text.replace(pos, 2, thread_id);
  return text;
}

void ExpectRefused(const std::string& db, std::vector<std::string> args, int exit_code, const std::string& code,
                   const std::string& message) {
  args.push_back("--json");
  auto r = Inbox(db, args);
  EXPECT_EQ(r.exit_code, exit_code) << args[0];
  EXPECT_EQ(r.err, "") << args[0];
  auto envelope = r.Json();
  EXPECT_EQ(envelope["ok"], false);
  EXPECT_EQ(envelope["error"]["code"], code) << args[0];
  EXPECT_EQ(envelope["error"]["message"], message) << args[0];
}

void ExecSql(const std::string& db, const std::string& sql, const std::vector<std::string>& params) {
  db::Db conn = OpenForWrite(db);
  ExecIn(conn, sql, params);
}

std::string StoredTimeFromNow(long long seconds) { return FormatTime(NowUtc().AddSeconds(seconds)); }

}  // namespace e2e
