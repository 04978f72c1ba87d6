#include "db/postgres/uri.h"

namespace db {

std::string UriWithoutPassword(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  const size_t start = scheme + 3;
  // The authority ends at the first "/", "?" or "#"; its user information,
  // if any, before its last "@" (a password may hold "@" only encoded, but a
  // careless one is cut all the same).
  size_t auth_end = uri.find_first_of("/?#", start);
  if (auth_end == std::string_view::npos) auth_end = uri.size();
  std::string_view authority = uri.substr(start, auth_end - start);
  std::string out(uri.substr(0, start));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    out.append(user.substr(0, user.find(':'))).append(authority.substr(at));
  } else {
    out.append(authority);
  }
  std::string_view rest = uri.substr(auth_end);
  const size_t query = rest.find('?');
  out.append(rest.substr(0, query));
  if (query == std::string_view::npos) return out;
  std::string_view params = rest.substr(query + 1);
  std::string kept;
  while (true) {
    const size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    if (!param.starts_with("password=") && param != "password") {
      kept.append(kept.empty() ? "" : "&").append(param);
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  if (!kept.empty()) out.append("?").append(kept);
  return out;
}

}  // namespace db
