#include "store/primitives.h"

#include <memory>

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

namespace {

// PRAGMA data_version, or -1 when it cannot be read (which then counts as a
// change: a wasted look is better than a missed one).
int64_t DataVersion(db::Db& db) {
  auto stmt = db.Prepare("PRAGMA data_version");
  if (!stmt) return -1;
  auto version = stmt->One([](db::Row& r) { return r.Int(); });
  return version && *version ? **version : -1;
}

}  // namespace

Poller DatabasePoller(db::Db& db, std::chrono::milliseconds interval) {
  const std::string path = db.FilePath();
  if (path.empty()) return Poller(interval, ChangeWatch());
  auto seen = std::make_shared<int64_t>(DataVersion(db));
  return Poller(interval, ChangeWatch(path + "-wal"), [&db, seen] {
    const int64_t now = DataVersion(db);
    const bool changed = now != *seen || now < 0;
    *seen = now;
    return changed;
  });
}

}  // namespace store
