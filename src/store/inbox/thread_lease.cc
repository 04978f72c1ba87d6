#include "store/inbox/thread_lease.h"

namespace store {

Result<std::optional<ThreadLease>> ReadThreadLease(db::Db& db, std::string_view thread_id) {
  // One row per thread: a claim replaces the thread's previous lease.
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT agent_id, lease_token, claimed_at, expires_at, released_at, lease_seconds FROM leases"
                      " WHERE thread_id = ?",
                      thread_id),
             "query thread lease");
  TRY_ASSIGN(auto lease, stmt.One([](db::Row& r) {
    ThreadLease l;
    l.agent_id = r.Text();
    l.token = r.Text();
    l.claimed_at = r.Timestamp();
    l.expires_at = r.Timestamp();
    if (r.NextIsNull()) {
      r.Text();
    } else {
      l.released_at = r.Timestamp();
    }
    l.seconds = r.Int();
    return l;
  }),
             "read thread lease");
  return lease;
}

}  // namespace store
