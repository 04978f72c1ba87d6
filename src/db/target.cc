/*
 * Tells server URIs from file paths by prefix and removes secrets from the URIs before they are
 * shown.
 */
#include "db/target.h"

#include "base/url_secrets.h"

namespace db {

bool IsServerLocation(std::string_view target) {
  return target.starts_with("postgres://") || target.starts_with("postgresql://");
}

std::string ShownTarget(std::string_view target) {
  return IsServerLocation(target) ? UrlWithoutSecrets(target, UrlUser::Keep) : std::string(target);
}

}  // namespace db
