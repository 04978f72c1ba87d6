#include "store/primitives.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "store/json_text.h"

namespace store {
namespace {

void RandomBytes(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Without getrandom, fall back to the device.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < n) {
        ssize_t k = read(fd, buf + got, n - got);
        if (k <= 0) break;
        got += static_cast<size_t>(k);
      }
      close(fd);
    }
    if (got < n) std::abort();  // no source of randomness: nothing sane to do
  }
}

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string newID(std::string_view prefix) {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* kHex = "0123456789abcdef";
  std::string id(prefix);
  id += '_';
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 0xF];
  }
  return id;
}

std::string defaultString(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

std::string defaultID(std::string_view value, std::string_view prefix) {
  return value.empty() ? newID(prefix) : std::string(value);
}

bool isTerminalStatus(std::string_view status) {
  return status == "done" || status == "failed" || status == "cancelled";
}

std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forwards.
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t len = DecodeRune(s, i, &r);
    if (len == 0 || !IsUnicodeSpace(r)) break;
    i += len;
  }
  s.remove_prefix(i);
  // Trailing: step back over continuation bytes to each rune start.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t r;
    size_t len = DecodeRune(s, start, &r);
    if (len == 0 || start + len != s.size() || !IsUnicodeSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string normalizeJSON(std::string_view value) {
  if (IsBlank(value)) return "{}";
  return std::string(value);
}

Result<std::string> validateAndNormalizeJSON(std::string_view field, std::string_view value) {
  std::string normalized = normalizeJSON(value);
  std::string compact;
  if (!CompactJson(normalized, &compact)) {
    return Fail(SentinelErrorf(Sentinel::InvalidInput, std::string(field) + " must be valid JSON"));
  }
  return compact;
}

std::string placeholders(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

bool isSQLiteBusyError(const Error& err) {
  std::string text = err.message;
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("sqlite_busy") != std::string::npos || text.find("database is locked") != std::string::npos ||
         text.find("database table is locked") != std::string::npos;
}

Context Context::WithTimeout(std::chrono::steady_clock::duration timeout) const {
  Context c = *this;
  auto d = std::chrono::steady_clock::now() + timeout;
  if (!c.deadline || d < *c.deadline) c.deadline = d;
  return c;
}

bool Context::Done() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }

Error Context::Err() const { return Errorf("context deadline exceeded"); }

bool isDeadlineExceeded(const Context& ctx) { return ctx.Done(); }

Status waitForNextPoll(const Context& ctx, std::chrono::milliseconds interval) {
  auto wake = std::chrono::steady_clock::now() + interval;
  if (ctx.deadline && *ctx.deadline <= wake) {
    std::this_thread::sleep_until(*ctx.deadline);
    return Fail(ctx.Err());
  }
  std::this_thread::sleep_until(wake);
  return {};
}

}  // namespace store
