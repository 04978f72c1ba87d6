/*
 * Reads a HOST:PORT text into a ListenAddress and tells whether a host is loopback, by its
 * spelling alone and with no name lookup. ParseListenAddress stores an IPv6 host without its
 * brackets and Text puts them back. IsLoopbackHost takes a host whose port is optional; both paths
 * end in IsLoopback, which needs to know whether there were brackets.
 */
#include "serve/listen_address.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

#include "base/strings.h"

namespace serve {
namespace {

Error BadAddress(std::string_view text, std::string_view why) {
  return InvalidInputError("invalid --listen " + Quote(text) + ": " + std::string(why));
}

bool IsLoopback(const std::string& host, bool bracketed) {
  if (bracketed) {
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  if (host == "localhost") return true;
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace

bool IsLoopbackHost(std::string_view host_header) {
  std::string_view host = TrimSpace(host_header);
  bool bracketed = false;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
    bracketed = true;
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // A bare "::1" is cut to ":" here and so is not taken for loopback; IPv6 needs its brackets.
    host = host.substr(0, colon);
  }
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.ends_with('.')) lower.pop_back();  // the fully qualified spelling
  return IsLoopback(lower, bracketed);
}

std::string ListenAddress::Text(int bound_port) const {
  // Parsing lets a colon into the host only from brackets, so a colon means IPv6.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound_port);
}

Result<ListenAddress> ParseListenAddress(std::string_view given) {
  const std::string_view text = TrimSpace(given);
  // The last colon, since an IPv6 host has its own: "[::1]:7878" splits at index 5.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(BadAddress(given, "want HOST:PORT"));
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  bool bracketed = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    bracketed = true;
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1)
      return Fail(BadAddress(given, "not an IPv6 address in brackets"));
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return Fail(BadAddress(given, "an IPv6 address goes in brackets, as [::1]:7878"));
  }
  if (host.empty()) return Fail(BadAddress(given, "the host is missing"));
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\x7f')
      return Fail(BadAddress(given, "the host holds a character no address has"));
  int port = -1;
  // from_chars stops at the first character that is no digit, so "80x" yields 80 and only the
  // check of `end` refuses it.
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535)
    return Fail(BadAddress(given, "the port must be a number from 0 to 65535"));
  ListenAddress out;
  out.host = std::string(host);
  out.port = port;
  out.loopback = IsLoopback(out.host, bracketed);
  return out;
}

}  // namespace serve
