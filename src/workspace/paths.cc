/*
 * Path strings are reduced to one canonical spelling, and the other lexical steps build on it:
 * joining and taking a parent pass their result through cleanPath, and a relative path comes from
 * comparing the elements of two cleaned paths. The last two functions touch the disk. makeDirs
 * climbs through parentDir to a directory that exists and creates the missing ones on the way back
 * down, while FileSystemLimits climbs the same way to find a path it can query.
 */
#include "workspace/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace workspace {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by the next one: "../../x/.." drops only x and gives
      // "../..", while "a/../.." drops a and then keeps "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // With nothing to join the result stays empty, where cleanPath would turn it into ".".
  return joined.empty() ? std::string() : cleanPath(joined);
}

std::string parentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" leaves "/" and not an empty string, which would clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

namespace {

// The views point into `clean`, which must outlive them and stay unchanged.
std::vector<std::string_view> elementsOf(const std::string& clean) {
  std::vector<std::string_view> out;
  std::string_view rest(clean);
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t slash = rest.find('/', pos);
    if (slash == std::string_view::npos) slash = rest.size();
    if (slash > pos) out.push_back(rest.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> relativePath(std::string_view base, std::string_view target) {
  std::string b = cleanPath(base), t = cleanPath(target);
  if (b == t) return std::string(".");
  if ((b.front() == '/') != (t.front() == '/')) return std::nullopt;
  // "." stands for no elements; left in, it would count as a directory to climb out of.
  if (b == ".") b.clear();
  if (t == ".") t.clear();
  auto be = elementsOf(b), te = elementsOf(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // Climbing out of a relative base through its own ".." elements is not
  // expressible.
  for (size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return std::nullopt;
  }
  std::string out;
  // From "/r/a" to "/r/b/c" only r is shared: the remaining a becomes "..", and b and c follow,
  // giving "../b/c".
  for (size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? std::string(".") : out;
}

bool escapesBase(std::string_view relative) { return relative == ".." || relative.starts_with("../"); }

Status makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Errorf("mkdir " + path + ": " + std::strerror(ENOTDIR)));
  }
  std::string parent = parentDir(path);
  // parentDir returns "/" and "." unchanged, which ends the recursion.
  if (parent != path) {
    if (auto made = makeDirs(parent, mode); !made) return made;
  }
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Fail(Errorf("mkdir " + path + ": " + std::strerror(errno)));
  }
  return {};
}

NameLimits FileSystemLimits(const std::string& path) {
  NameLimits limits;
  std::string existing = cleanPath(path);
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0 && existing != "/" && existing != ".") existing = parentDir(existing);
  // pathconf returns -1 both on failure and for no fixed limit; either way the default stays.
  if (long name_max = ::pathconf(existing.c_str(), _PC_NAME_MAX); name_max > 0) {
    limits.name_max = static_cast<size_t>(name_max);
  }
  // _PC_PATH_MAX counts the terminating NUL.
  if (long path_max = ::pathconf(existing.c_str(), _PC_PATH_MAX); path_max > 1) {
    limits.path_max = static_cast<size_t>(path_max) - 1;
  }
  return limits;
}

}  // namespace workspace
