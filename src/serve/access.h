// Who may read the board. Without a token every request may; with one, a
// request must carry it: `Authorization: Bearer TOKEN`, the cookie a
// browser got from its first `?token=TOKEN`, or that query parameter itself
// (which then sets the cookie). Tokens are compared in constant time and
// never written anywhere but that cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace serve {

inline constexpr std::string_view kTokenEnv = "VANTRY_SERVE_TOKEN";
inline constexpr std::string_view kTokenCookie = "vantry_board_token";

// A token must fit in a header and a cookie unchanged: 16 to 512 characters
// of A-Z a-z 0-9 - . _ ~ + / =.
Status CheckTokenShape(std::string_view token);

// Equal in time that depends on neither text's content nor its length.
bool SameSecret(std::string_view a, std::string_view b);

// What a request presents; empty optionals where it presents nothing.
struct Credentials {
  std::optional<std::string> authorization;  // the Authorization header
  std::optional<std::string> cookie;         // the Cookie header
  std::optional<std::string> query_token;    // the `token` query parameter
};

enum class Verdict {
  Allowed,
  // Allowed by the query parameter: answer with the cookie, so the token
  // can leave the address bar.
  AllowedByQuery,
  Denied,
};

class Access {
 public:
  explicit Access(std::string token) : token_(std::move(token)) {}
  bool open() const { return token_.empty(); }
  Verdict Check(const Credentials& presented) const;
  // The Set-Cookie value that carries the token for the pages that follow.
  std::string CookieHeader() const;

 private:
  std::string token_;
};

}  // namespace serve
