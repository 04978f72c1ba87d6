#include "base/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/ids.h"
#include "base/paths.h"

namespace {

// A path in a message, shortened when it is too long to be worth reading.
std::string ShownPath(std::string_view path) {
  constexpr size_t kShown = 120;
  if (path.size() <= kShown) return std::string(path);
  return std::string(path.substr(0, kShown)) + "...";
}

Error SystemError(std::string_view call, std::string_view path, int err) {
  return NewError(std::string(call) + " " + ShownPath(path) + ": " + SystemErrorText(err));
}

}  // namespace

std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Result<std::string> ReadFile(std::string_view path, size_t max_bytes) {
  const std::string p(path);
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SystemError("open", p, errno));
  std::string out;
  // Size the buffer once for a regular file; grow geometrically otherwise.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<size_t>(st.st_size) <= max_bytes)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    // One byte past the limit tells a file at the limit from a longer one.
    const size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", p, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      return Fail(
          NewError(ShownPath(p) + " is larger than " + std::to_string(max_bytes) + " bytes", ErrorKind::InvalidInput));
    }
  }
  return out;
}

Result<std::string> ReadFileIfPresent(const std::string& path, size_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(SystemError("stat", path, errno));
  }
  return ReadFile(path, max_bytes);
}

Status AppendToFile(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail(SystemError("open", path, errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write", path, errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.Release()) != 0) return Fail(SystemError("close", path, errno));
  return {};
}

Status MakeDirs(std::string_view path, unsigned mode) {
  const std::string full(path);
  if (full.empty()) return {};
  if (full.size() >= PATH_MAX) return Fail(SystemError("mkdir", full, ENAMETOOLONG));
  // Find the deepest part of the path that already exists, walking up.
  std::vector<size_t> missing;  // end offsets of the missing prefixes, deepest first
  size_t end = full.size();
  while (true) {
    while (end > 1 && full[end - 1] == '/') --end;  // "a/b/" is "a/b"
    const std::string prefix = full.substr(0, end);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(SystemError("mkdir", prefix, ENOTDIR));
      break;
    }
    // A file in the way shows up as "not a directory" below it; walk on up
    // so the message names the file itself.
    if (errno != ENOENT && errno != ENOTDIR) return Fail(SystemError("mkdir", prefix, errno));
    missing.push_back(end);
    const size_t slash = full.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0) break;  // nothing above, or only the root
    end = slash;
  }
  // Then create the missing ones, shallowest first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string dir = full.substr(0, *it);
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return Fail(SystemError("mkdir", dir, errno));
  }
  return {};
}

NameLimits FileSystemLimits(const std::string& path) {
  NameLimits limits;
  std::string existing = CleanPath(path);
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0 && existing != "/" && existing != ".") existing = ParentDir(existing);
  if (long name_max = ::pathconf(existing.c_str(), _PC_NAME_MAX); name_max > 0) {
    limits.name_max = static_cast<size_t>(name_max);
  }
  // _PC_PATH_MAX counts the terminating NUL.
  if (long path_max = ::pathconf(existing.c_str(), _PC_PATH_MAX); path_max > 1) {
    limits.path_max = static_cast<size_t>(path_max) - 1;
  }
  return limits;
}

Result<std::string> CurrentDirectory() {
  std::vector<char> buf(PATH_MAX);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(NewError("getwd: " + SystemErrorText(errno)));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (path.starts_with('/')) return CleanPath(path);
  TRY_ASSIGN(auto cwd, CurrentDirectory());
  return JoinPath({cwd, path});
}

Status WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
  std::string dir = ParentDir(path);
  std::string temp;
  int fd = -1;
  // A fixed-length name: a long file name must not push the temporary
  // one past the file-name limit.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = dir + "/." + NewId("tmp") + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(SystemError("open", temp, errno));
  }
  if (fd < 0) return Fail(SystemError("open", temp, EEXIST));

  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  };
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SystemError("write", temp, errno));
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(SystemError("sync", temp, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(SystemError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(SystemError("rename", path, errno));
  // Make the rename itself durable; the file is complete either way.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

