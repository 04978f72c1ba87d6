/*
 * Turns a prune into a list of table and condition pairs and runs them in order, as deletes or as
 * counts. A caller opens the transaction with BeginPrune, hands the steps to ApplyPruneSteps and
 * commits a delete itself, since nothing here does; ReclaimSpace belongs after that commit. Counts
 * of several passes are summed by table name, then written as text or JSON.
 */
#include "store/prune.h"

#include <algorithm>

namespace store {

Time PruneCutoff(const Time& now, std::chrono::seconds older_than) {
  const Time cutoff = now.AddSeconds(-older_than.count());
  return cutoff < Time{} ? Time{} : cutoff;
}

Result<db::Tx> BeginPrune(db::Db& db, PruneMode mode) {
  // A delete takes the write lock at the start, so it cannot lose it to another writer halfway
  // through its steps; a dry run only reads and needs none.
  TRY_ASSIGN(auto tx, db::Tx::Begin(db, mode == PruneMode::Delete ? db::TxKind::Immediate : db::TxKind::Deferred),
             "begin prune transaction");
  return tx;
}

std::vector<PruneStep> ThreadPruneSteps(std::string_view thread_ids, std::string_view more_events) {
  std::string in_threads = "thread_id IN (";
  in_threads.append(thread_ids).append(")");
  std::string events = in_threads;
  if (!more_events.empty()) events.append(" OR ").append(more_events);
  // Artifact rows name a message but no thread, so they are found through messages. Once the
  // messages are gone this subquery selects nothing, hence artifacts go first.
  std::string artifacts = "message_id IN (SELECT message_id FROM messages WHERE ";
  artifacts.append(in_threads).append(")");
  // The threads go last because `thread_ids` may itself read that table, and the earlier steps
  // still need its rows.
  return {
      {"artifacts", artifacts}, {"thread_reads", in_threads}, {"leases", in_threads},
      {"events", events},       {"messages", in_threads},     {"threads", in_threads},
  };
}

Result<PruneCounts> ApplyPruneSteps(db::Tx& tx, const std::vector<PruneStep>& steps, std::string_view key,
                                    PruneMode mode) {
  PruneCounts counts;
  for (const auto& step : steps) {
    std::string sql = mode == PruneMode::Delete ? "DELETE FROM " : "SELECT count(*) FROM ";
    sql.append(step.table).append(" WHERE ").append(step.where);
    std::string what = "prune ";
    what.append(step.table);
    int64_t rows = 0;
    if (mode == PruneMode::Delete) {
      // Prepared once per connection: a prune by age runs the same steps for
      // every run.
      TRY_ASSIGN(rows, tx.Execute(sql, key), what);
    } else {
      TRY_ASSIGN(auto stmt, tx.Query(sql, key), what);
      TRY_ASSIGN(auto counted, stmt.One([](db::Row& r) { return r.Int(); }), what);
      rows = counted.value_or(0);
    }
    // A step that matched nothing is listed too, with 0: the text form skips it, the JSON form
    // shows it.
    counts.push_back({step.table, rows});
  }
  return counts;
}

// Adding messages=3 runs=1 to messages=2 gives messages=5 runs=1.
void AddPruneCounts(PruneCounts& total, const PruneCounts& more) {
  for (const auto& m : more) {
    auto it = std::find_if(total.begin(), total.end(), [&](const TableRows& t) { return t.table == m.table; });
    if (it == total.end()) {
      total.push_back(m);
    } else {
      it->rows += m.rows;
    }
  }
}

int64_t RowsOf(const PruneCounts& counts, std::string_view table) {
  auto it = std::find_if(counts.begin(), counts.end(), [&](const TableRows& t) { return t.table == table; });
  return it == counts.end() ? 0 : it->rows;
}

std::string PruneCountsText(const PruneCounts& counts) {
  std::string text;
  for (const auto& c : counts) {
    if (c.rows == 0) continue;
    if (!text.empty()) text += ' ';
    text.append(c.table).append("=").append(std::to_string(c.rows));
  }
  return text.empty() ? "nothing" : text;
}

void WriteJson(protocol::JsonWriter& w, const PruneCounts& counts) {
  w.BeginObject();
  for (const auto& c : counts) w.FieldInt(c.table, c.rows);
  w.EndObject();
}

Result<std::string> ReclaimSpace(db::Db& db, Vacuum vacuum) {
  return db.connection().ReclaimSpace(vacuum == Vacuum::Full ? db::Connection::Reclaim::Full
                                                             : db::Connection::Reclaim::WhatIsFree);
}

}  // namespace store
