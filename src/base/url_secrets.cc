#include "base/url_secrets.h"

namespace {

// The query without any "password" parameter.
std::string QueryWithoutPassword(std::string_view params) {
  std::string kept;
  while (true) {
    const size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    if (!param.starts_with("password=") && param != "password") kept.append(kept.empty() ? "" : "&").append(param);
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return kept;
}

}  // namespace

std::string UrlWithoutSecrets(std::string_view url, UrlUser user) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  // The authority ends at the first "/", "?" or "#"; its user information,
  // if any, before its last "@" (a password may hold "@" only encoded, but a
  // careless one is cut all the same).
  size_t auth_end = url.find_first_of("/?#", start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(start, auth_end - start);
  std::string out(url.substr(0, start));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    out.append(authority);
  } else if (user == UrlUser::Keep) {
    std::string_view info = authority.substr(0, at);
    out.append(info.substr(0, info.find(':'))).append(authority.substr(at));
  } else {
    out.append(authority.substr(at + 1));
  }
  std::string_view rest = url.substr(auth_end);
  const size_t query = rest.find('?');
  if (query == std::string_view::npos) return out.append(rest);
  const size_t fragment = rest.find('#', query);
  out.append(rest.substr(0, query));
  const std::string kept = QueryWithoutPassword(
      rest.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos : fragment - query - 1));
  if (!kept.empty()) out.append("?").append(kept);
  if (fragment != std::string_view::npos) out.append(rest.substr(fragment));
  return out;
}

std::string TextWithoutUrlSecrets(std::string_view text, UrlUser user) {
  constexpr std::string_view kUrlEnd = " \t\r\n'\"";
  std::string out;
  while (true) {
    const size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) break;
    // The URL began after the last end character before its "://".
    const size_t before = text.substr(0, scheme).find_last_of(kUrlEnd);
    const size_t url_start = before == std::string_view::npos ? 0 : before + 1;
    size_t url_end = text.find_first_of(kUrlEnd, scheme);
    if (url_end == std::string_view::npos) url_end = text.size();
    out.append(text.substr(0, url_start)).append(UrlWithoutSecrets(text.substr(url_start, url_end - url_start), user));
    text.remove_prefix(url_end);
  }
  return out.append(text);
}
