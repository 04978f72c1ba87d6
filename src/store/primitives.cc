#include "store/primitives.h"

#include "base/ids.h"
#include "base/json_text.h"
#include "base/strings.h"

namespace store {

std::string DefaultId(std::string_view value, std::string_view prefix) {
  return value.empty() ? NewId(prefix) : std::string(value);
}

bool IsTerminalStatus(std::string_view status) {
  return status == "done" || status == "failed" || status == "cancelled";
}

std::string NormalizeJson(std::string_view value) {
  if (IsBlank(value)) return "{}";
  return std::string(value);
}

Result<std::string> ValidateAndNormalizeJson(std::string_view field, std::string_view value) {
  std::string normalized = NormalizeJson(value);
  std::string compact;
  if (!CompactJson(normalized, &compact)) {
    return Fail(KindError(ErrorKind::InvalidInput, std::string(field) + " must be valid JSON"));
  }
  return compact;
}

std::string Placeholders(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

std::string SortableTimeSql(std::string_view expr) {
  const std::string x(expr);
  // "YYYY-MM-DDTHH:MM:SS" then the fraction digits (after the '.', before the
  // 'Z'), right-padded to nine.
  return "(substr(" + x + ", 1, 19) || substr(rtrim(substr(" + x + ", 21), 'Z') || '000000000', 1, 9))";
}

Poller DatabasePoller(const db::Db& db, std::chrono::milliseconds interval) {
  const std::string path = db.FilePath();
  return Poller(interval, path.empty() ? ChangeWatch() : ChangeWatch(path + "-wal"));
}

}  // namespace store
