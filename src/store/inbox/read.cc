// Reading threads: the filtered thread list behind fetch and list, one
// thread with its history, and the per-agent read cursors that decide
// whether a thread is unread.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "store/inbox/inbox_store.h"
#include "store/sql_text.h"
#include "store/stored_json.h"

namespace store {
namespace {

constexpr int64_t kDefaultListLimit = 20;

std::vector<std::string> DistinctInOrder(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  return out;
}

}  // namespace

ListInput FetchListInput(const FetchInput& input) {
  ListInput list;
  list.agent = input.agent;
  list.statuses = input.statuses.empty() ? std::vector<std::string>{"pending"} : input.statuses;
  list.limit = input.limit;
  list.unread = input.unread;
  return list;
}

Result<std::vector<Thread>> InboxStore::FetchThreads(const FetchInput& input) {
  return ListThreads(FetchListInput(input));
}

Result<std::vector<Thread>> InboxStore::ListThreads(const ListInput& input) {
  TRY_ASSIGN(auto stmt, PrepareThreadList(db_, input, ThreadOrder::Newest));
  std::vector<Thread> threads;
  TRY(stmt.ForEach([&](db::Row& r) { threads.push_back(ReadThread(r)); }),
      threads.empty() ? "list threads" : "iterate threads");
  return threads;
}

namespace {

// The FROM and WHERE of a thread listing, with the values they bind.
struct ThreadFilter {
  std::string sql;
  std::vector<std::string> args;
};

Result<ThreadFilter> FilterThreads(const ListInput& input) {
  if (input.unread && IsBlank(input.agent))
    return Fail(KindError(ErrorKind::InvalidInput, "agent is required when filtering unread threads"));

  std::string sql = " FROM threads t";
  std::vector<std::string> args;
  if (input.unread) {
    // The inner join drops threads whose latest message is missing; the outer
    // join finds the agent's cursor, if any.
    sql +=
        " JOIN messages m ON m.message_id = t.latest_message_id"
        " LEFT JOIN thread_reads r ON r.thread_id = t.thread_id AND r.agent_id = ?";
    args.push_back(input.agent);
  }
  std::vector<std::string> conditions;
  const std::string& assignee = input.assigned_to.empty() ? input.agent : input.assigned_to;
  if (!assignee.empty()) {
    conditions.push_back("t.assigned_to = ?");
    args.push_back(assignee);
  }
  if (!input.created_by.empty()) {
    conditions.push_back("t.created_by = ?");
    args.push_back(input.created_by);
  }
  if (input.statuses.empty() && !assignee.empty()) {
    // The threads index leads with the status, so an agent filter alone
    // could not use it and every thread would be read. Naming every status
    // that occurs lets it: the statuses are found by walking the index from
    // one distinct value to the next (a few seeks, however many threads),
    // then each (status, agent) range is read directly.
    conditions.push_back(
        "t.status IN (WITH RECURSIVE s(status) AS ("
        " SELECT (SELECT MIN(status) FROM threads)"
        " UNION ALL SELECT (SELECT MIN(status) FROM threads WHERE status > s.status) FROM s"
        "  WHERE s.status IS NOT NULL)"
        " SELECT status FROM s WHERE status IS NOT NULL)");
  }
  if (!input.statuses.empty()) {
    // A single status is an equality, so (status, assigned_to, updated_at)
    // yields the rows already in order and the LIMIT stops the scan early.
    auto statuses = DistinctInOrder(input.statuses);
    if (statuses.size() == 1) {
      conditions.push_back("t.status = ?");
    } else {
      conditions.push_back("t.status IN (" + Placeholders(static_cast<int>(statuses.size())) + ")");
    }
    args.insert(args.end(), statuses.begin(), statuses.end());
  }
  if (input.unread) {
    conditions.push_back(
        "m.to_agent = ? AND m.from_agent <> ? AND "
        "(r.last_read_message_id IS NULL OR r.last_read_message_id <> t.latest_message_id)");
    args.push_back(input.agent);
    args.push_back(input.agent);
  }
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  return ThreadFilter{std::move(sql), std::move(args)};
}

}  // namespace

Result<db::Stmt> PrepareThreadList(db::Db& db, const ListInput& input, ThreadOrder order) {
  TRY_ASSIGN(auto filter, FilterThreads(input));
  std::string sql = "SELECT " + Qualify("t", kThreadColumns) + filter.sql + " ORDER BY ";
  if (order == ThreadOrder::UrgentThenNewest) sql += PriorityRankSql("t.priority") + ", ";
  sql += "t.updated_at DESC LIMIT ?";

  TRY_ASSIGN(auto stmt, db.Prepare(sql), "list threads");
  int index = 0;
  for (const auto& a : filter.args) stmt.Bind(++index, a);
  stmt.Bind(++index, input.limit < 1 ? kDefaultListLimit : input.limit);
  return stmt;
}

Result<int64_t> InboxStore::CountThreads(const ListInput& input, int64_t cap) {
  TRY_ASSIGN(auto filter, FilterThreads(input));
  // Counting stops at the cap, so that the cost stays bounded however long
  // the history is.
  TRY_ASSIGN(auto stmt, db_.Prepare("SELECT count(*) FROM (SELECT 1" + filter.sql + " LIMIT ?) AS listed"), "count threads");
  int index = 0;
  for (const auto& a : filter.args) stmt.Bind(++index, a);
  stmt.Bind(++index, cap);
  int64_t count = 0;
  TRY(stmt.ForEach([&](db::Row& r) { count = r.Int(); }), "count threads");
  return count;
}

namespace {

// The least string above every string that starts with `prefix`, or empty
// when there is none (a prefix of 0xff bytes only).
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

}  // namespace

Result<std::string> InboxStore::ResolveThreadId(std::string_view given) {
  if (IsBlank(given)) return std::string(given);
  // One range read on the primary key's index, a few rows however many
  // threads: the ids that start with `given`, the exact one first when it
  // exists (a string sorts before its longer continuations).
  constexpr int kShown = 5;
  const std::string end = PrefixEnd(given);
  std::string sql = "SELECT thread_id FROM threads WHERE thread_id >= ?";
  if (!end.empty()) sql += " AND thread_id < ?";
  sql += " ORDER BY thread_id LIMIT " + std::to_string(kShown + 1);
  TRY_ASSIGN(auto stmt, db_.Prepare(sql), "find thread by prefix");
  stmt.Bind(1, given);
  if (!end.empty()) stmt.Bind(2, end);
  std::vector<std::string> ids;
  TRY(stmt.ForEach([&](db::Row& r) { ids.push_back(r.Text()); }), "find thread by prefix");
  if (ids.empty() || ids.front() == given) return std::string(given);
  if (ids.size() == 1) return ids.front();
  std::string listed;
  for (size_t i = 0; i < ids.size() && i < kShown; ++i) listed += (i ? ", " : "") + ids[i];
  if (ids.size() > kShown) listed += ", ...";
  return Fail(KindError(ErrorKind::InvalidInput,
                        "thread id prefix " + Quote(given) + " matches several threads: " + listed));
}

Result<ThreadDetail> InboxStore::GetThreadForAgent(std::string_view thread_id, std::string_view agent,
                                                   MarkRead mark_read) {
  TRY_ASSIGN(Thread thread, SelectThread(db_, thread_id));

  // rowid breaks ties between messages stored in the same instant, so the
  // history reads in the order it was written.
  TRY_ASSIGN(auto stmt,
             db_.Query("SELECT " + std::string(kMessageColumns) +
                           " FROM messages WHERE thread_id = ? ORDER BY created_at ASC, rowid ASC",
                       thread_id),
             "query thread messages");
  std::vector<Message> messages;
  TRY(stmt.ForEach([&](db::Row& r) { messages.push_back(ReadMessage(r)); }),
      messages.empty() ? "query thread messages" : "iterate thread messages");
  TRY(AttachArtifacts(db_, messages));

  if (mark_read == MarkRead::Yes) {
    TRY_ASSIGN(const Time now, db_.Now());
    TRY(MarkThreadRead(db_, thread.thread_id, agent, thread.latest_message_id, now));
  }
  return ThreadDetail{std::move(thread), std::move(messages)};
}

Result<std::optional<std::string>> TaskPayload(db::Db& db, std::string_view thread_id) {
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT payload_json FROM messages WHERE thread_id = ? AND kind = 'task'"
                      " ORDER BY created_at ASC, rowid ASC LIMIT 1",
                      thread_id),
             "read task message");
  TRY_ASSIGN(auto payload, stmt.One([](db::Row& r) { return r.Text(); }), "read task message");
  if (!payload) return std::nullopt;
  return std::string(DecodableJson(*payload));
}

std::string PayloadText(std::string_view payload, std::string_view key) {
  // Anyone may send a "task" message: a payload that is no object, or whose
  // member is no text, names nothing.
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (!json.is_object()) return std::string();
  auto member = json.find(key);
  if (member == json.end() || !member->is_string()) return std::string();
  return std::string(TrimSpace(member->get<std::string>()));
}

Result<std::string> TaskWorktreePath(db::Db& db, std::string_view thread_id) {
  TRY_ASSIGN(auto payload, TaskPayload(db, thread_id));
  if (!payload) return std::string();
  return PayloadText(*payload, "worktree_path");
}

Status MarkThreadRead(db::Db& db, std::string_view thread_id, std::string_view agent, std::string_view message_id,
                      const Time& read_at) {
  if (agent.empty() || message_id.empty()) return {};
  TRY(db.Execute(
          "INSERT INTO thread_reads (thread_id, agent_id, last_read_message_id, last_read_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(thread_id, agent_id) DO UPDATE SET last_read_message_id = excluded.last_read_message_id, "
          "last_read_at = excluded.last_read_at",
          thread_id, agent, message_id, FormatTime(read_at)),
      "mark thread read");
  return {};
}

}  // namespace store
