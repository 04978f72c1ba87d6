/*
 * Loads a thread's lease row, released or expired ones included, and decodes it by column
 * position, so kLeaseColumns and the reads in ReadLeaseColumns must change together.
 */
#include "store/inbox/thread_lease.h"

namespace store {
namespace {

std::optional<Time> NullableTime(db::Row& r) {
  // Asked before Timestamp() moves past the column. The read happens even for NULL, so that the
  // next column is read from its own place.
  const bool null = r.NextIsNull();
  Time t = r.Timestamp();
  if (null) return std::nullopt;
  return t;
}

}  // namespace

ThreadLease ReadLeaseColumns(db::Row& r) {
  ThreadLease l;
  l.agent_id = r.Text();
  l.token = r.Text();
  l.claimed_at = r.Timestamp();
  l.expires_at = r.Timestamp();
  l.released_at = NullableTime(r);
  l.runner_host = r.Text();
  l.runner_pid = r.Int();
  l.renewed_at = NullableTime(r);
  l.output_at = NullableTime(r);
  return l;
}

Result<std::optional<ThreadLease>> ReadThreadLease(db::Db& db, std::string_view thread_id) {
  // One row per thread: a claim replaces the thread's previous lease.
  TRY_ASSIGN(auto stmt, db.Query("SELECT " + std::string(kLeaseColumns) + " FROM leases WHERE thread_id = ?", thread_id),
             "query thread lease");
  TRY_ASSIGN(auto lease, stmt.One(ReadLeaseColumns), "read thread lease");
  return lease;
}

}  // namespace store
