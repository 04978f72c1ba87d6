/*
 * Decides whether a request may use the board, by comparing a presented token with the configured
 * one. Check takes the token from the query, the Authorization header or the cookie, and
 * SameSecret compares it. CookieHeader writes the cookie that CookieValue can later read back.
 */
#include "serve/access.h"

#include <cctype>

#include "base/sha1.h"
#include "base/strings.h"

namespace serve {
namespace {

// The value of the cookie `name` in a Cookie header, if present.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view pair = TrimSpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    // Splits at the first "=", since a token may itself contain that character. The first cookie
    // with the name wins.
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

// The scheme matches in any letter case. A header of just "Bearer" is too short after trimming and
// gives no token.
std::optional<std::string_view> BearerToken(std::string_view header) {
  header = TrimSpace(header);
  constexpr std::string_view kScheme = "Bearer ";
  if (header.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != std::tolower(static_cast<unsigned char>(kScheme[i])))
      return std::nullopt;
  return TrimSpace(header.substr(kScheme.size()));
}

}  // namespace

// The allowed characters leave out ";" and spaces, so a token passes unquoted through the cookie
// header and its parsing.
Status CheckTokenShape(std::string_view token) {
  constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+/=";
  if (token.size() < 16 || token.size() > 512 || token.find_first_not_of(kAllowed) != std::string_view::npos)
    return Fail(InvalidInputError(
        "the board's token must be 16 to 512 characters of letters, digits and - . _ ~ + / ="));
  return {};
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Digests have one length whatever was given, so the loop below takes the
  // same steps for every guess.
  const std::string da = Sha1Hex(a), db = Sha1Hex(b);
  unsigned char diff = 0;
  // Differences are gathered with OR; stopping at the first one would let the time taken depend on
  // where it lies.
  for (size_t i = 0; i < da.size(); ++i) diff |= static_cast<unsigned char>(da[i] ^ db[i]);
  return diff == 0;
}

// The first credential present decides alone, in the order query, header, cookie: a wrong query
// token is denied even beside a valid cookie. A match by query has its own verdict so the caller
// can tell it apart.
Verdict Access::Check(const Credentials& presented) const {
  if (open()) return Verdict::Allowed;
  if (presented.query_token) return SameSecret(*presented.query_token, token_) ? Verdict::AllowedByQuery : Verdict::Denied;
  if (presented.authorization) {
    auto bearer = BearerToken(*presented.authorization);
    return bearer && SameSecret(*bearer, token_) ? Verdict::Allowed : Verdict::Denied;
  }
  if (presented.cookie) {
    auto value = CookieValue(*presented.cookie, kTokenCookie);
    return value && SameSecret(*value, token_) ? Verdict::Allowed : Verdict::Denied;
  }
  return Verdict::Denied;
}

std::string Access::CookieHeader() const {
  // HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps browsers from sending
  // it with cross-site requests.
  return std::string(kTokenCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace serve
