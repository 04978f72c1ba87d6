// Answers from the board (`vantry serve --allow-answers`): the one route
// that writes, POST /api/runs/<run>/tasks/<task>/answer. It takes the
// board's token only from the Authorization header (a cookie a browser sends
// on its own never counts here), only from a page of the board itself (the
// Origin header names the board's own address), and records the answer with
// the store operation `vantry answer` calls, so the checks, events and
// error codes are the command's.
#pragma once

#include <httplib.h>

#include "serve/access.h"
#include "serve/connection_pool.h"

namespace serve {

// A POST for the answer route; every other POST stays refused by the gate.
bool IsAnswerRequest(const httplib::Request& req);

// Adds the route; `access` holds the token every answer needs.
void AddAnswerRoute(httplib::Server& server, ConnectionPool& pool, const Access& access);

}  // namespace serve
