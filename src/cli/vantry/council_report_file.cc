#include "cli/vantry/council_report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "db/open.h"

namespace cli::vantry {

namespace {

constexpr int kTempNameAttempts = 8;

Error SystemError(std::string_view op, const std::string& path, int err) {
  return NewError(std::string(op) + " " + path + ": " + std::strerror(err));
}

Status WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path, errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string CouncilReportArtifactPath(std::string_view db_target, std::string_view run_id) {
  // A database on a server is beside no folder: the report goes below the
  // working directory, where the leader runs.
  std::string base = db::IsServerLocation(db_target) ? "." : ParentDir(db_target);
  if (base != "." && LastElement(base) == ".agents") base = ParentDir(base);
  std::string name(TrimSpace(run_id));
  for (char& c : name)
    if (c == '/') c = '_';
  name += ".md";
  return JoinPath({base, ".vantry", "reports", name});
}

Status WriteFileAtomically(const std::string& path, std::string_view content) {
  std::string dir = ParentDir(path);
  std::string temp;
  int fd = -1;
  // A fixed-length name: a long report name must not push the temporary
  // one past the file-name limit.
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    temp = dir + "/." + NewId("report") + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return Fail(SystemError("open", temp, errno));
  }
  if (fd < 0) return Fail(SystemError("open", temp, EEXIST));

  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  };
  if (auto st = WriteAll(fd, content, temp); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(SystemError("sync", temp, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(SystemError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(SystemError("rename", path, errno));
  // Make the rename itself durable; the report is complete either way.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace cli::vantry
