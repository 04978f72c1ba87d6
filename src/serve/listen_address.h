// The address the board listens on, as `--listen HOST:PORT` gives it, and
// whether only this machine can reach it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace serve {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:7878";

struct ListenAddress {
  std::string host;  // as bound: an IPv6 address without its brackets
  int port = 0;      // 0: the system picks a free port
  bool loopback = false;

  // "127.0.0.1:7878", "[::1]:7878"; with the port actually bound once known.
  std::string Text(int bound_port) const;
};

// HOST:PORT, IPv6 in brackets ([::1]:7878). Loopback is 127.0.0.0/8, ::1 and
// "localhost"; every other name counts as reachable from elsewhere.
Result<ListenAddress> ParseListenAddress(std::string_view text);

// True when a request's Host header names this machine's loopback
// (localhost, 127.x.x.x, [::1], with or without a port). A board without a
// token answers only such requests, so a page elsewhere that points its own
// name at 127.0.0.1 (DNS rebinding) cannot read it.
bool IsLoopbackHost(std::string_view host_header);

}  // namespace serve
