// The board's HTTP server: the routes, the headers every answer carries,
// the token rule, and the life of the process from binding the address to
// the SIGINT or SIGTERM that ends it.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "serve/listen_address.h"

namespace serve {

struct BoardOptions {
  std::string db_target;
  ListenAddress listen;
  std::string token;  // empty: no token asked for (loopback only)
  bool allow_answers = false;  // the answer forms and their route; needs a token
};

// Binds, calls `listening` with the URL once requests can come, and serves
// until SIGINT or SIGTERM; then finishes the requests under way and returns.
// A failure to bind names the address.
Status ServeBoard(const BoardOptions& options, const std::function<void(const std::string& url)>& listening);

}  // namespace serve
