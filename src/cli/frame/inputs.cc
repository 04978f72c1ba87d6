#include "cli/frame/inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/cli_error.h"
#include "store/primitives.h"

namespace cli {

Result<std::string> ReadWholeFile(std::string_view path) {
  std::string p(path);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open " + p + ": " + std::strerror(errno)));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return Fail(Errorf("read " + p + ": " + std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Result<std::string> resolveBodyValue(std::string_view body, std::string_view body_file) {
  if (!body.empty() && body_file.empty()) return std::string(body);
  if (!body.empty() && !body_file.empty())
    return Fail(protocol::InvalidInput("body and body-file are mutually exclusive"));
  if (body_file.empty()) return std::string();
  auto text = ReadWholeFile(body_file);
  if (!text) return Fail(protocol::InvalidInput("failed to read body-file", text.error()));
  return *text;
}

std::vector<std::string> splitCommaList(std::string_view value) {
  std::vector<std::string> out;
  if (store::IsBlank(value)) return out;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = store::TrimSpace(value.substr(pos, comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = comma + 1;
  }
  return out;
}

}  // namespace cli
