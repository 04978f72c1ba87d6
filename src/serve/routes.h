// What the board answers at each path. Every handler reads through a
// connection of the pool in short read transactions and answers an id that
// names nothing with a 404 page (or the JSON error envelope under /api/).
#pragma once

#include <httplib.h>

#include <atomic>

#include "serve/access.h"
#include "serve/change_feed.h"
#include "serve/connection_pool.h"

namespace serve {

// Event streams hold a request thread each for as long as a page is open;
// past this many a new one is refused (503) and its page simply retries,
// so pages cannot take every thread from the requests they make.
inline constexpr int kMaxEventStreams = 16;

struct RouteContext {
  ConnectionPool& pool;
  ChangeFeed& feed;
  std::atomic<int> streams{0};
  // Set with --allow-answers: the pages carry answer forms and the answer
  // route is added, with this token rule.
  const Access* answers = nullptr;
  RouteContext(ConnectionPool& p, ChangeFeed& f) : pool(p), feed(f) {}
};

void AddRoutes(httplib::Server& server, RouteContext& context);

// The answer for a failed read: 404 for ids that name nothing, 500 (503 when
// the database is busy or its server cannot be reached) for the rest.
int HttpStatusFor(const Error& e);

}  // namespace serve
