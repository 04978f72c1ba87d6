// The lease a thread holds, for views that show who works on it: the open
// (unreleased) lease whether or not it has run out, else the last one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"

namespace store {

struct ThreadLease {
  std::string agent_id, token;
  Time claimed_at, expires_at;
  std::optional<Time> released_at;  // empty while the lease is open
  // Set when a runner (inbox work) holds the lease: its host and process,
  // and what it last reported; renewed_at is set by any renewal.
  std::string runner_host;
  int64_t runner_pid = 0;
  std::optional<Time> renewed_at, output_at;
};

// The lease columns in ReadLeaseColumns order, for a query that joins leases.
inline constexpr std::string_view kLeaseColumns =
    "agent_id, lease_token, claimed_at, expires_at, released_at, runner_host, runner_pid, renewed_at, output_at";
ThreadLease ReadLeaseColumns(db::Row& r);

// Nothing when the thread was never claimed.
Result<std::optional<ThreadLease>> ReadThreadLease(db::Db& db, std::string_view thread_id);

}  // namespace store
