/*
 * Computes paths purely as text, by splitting at slashes and joining the elements again. JoinPath,
 * ParentDir and RelativePath all go through CleanPath, so RelativePath can compare element by
 * element without meeting "." or doubled slashes. The views returned by LastElement and ElementsOf
 * point into the argument's text, which must outlive them.
 */
#include "base/paths.h"

#include <vector>

std::string CleanPath(std::string_view path) {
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
      // Only a real name can be cancelled: "../../x/.." loses the x but keeps both leading "..".
      // At the root there is nothing to cancel, so "/../a" becomes "/a".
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

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // When all elements are empty the result is "", not the "." that CleanPath would give.
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::string ParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut, so "/a" leaves "/" and not an empty text, which would clean to
  // ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string_view LastElement(std::string_view clean_path) {
  size_t slash = clean_path.rfind('/');
  return slash == std::string_view::npos ? clean_path : clean_path.substr(slash + 1);
}

namespace {

std::vector<std::string_view> ElementsOf(const std::string& clean) {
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

std::optional<std::string> RelativePath(std::string_view base, std::string_view target) {
  std::string b = CleanPath(base), t = CleanPath(target);
  if (b == t) return std::string(".");
  if ((b.front() == '/') != (t.front() == '/')) return std::nullopt;
  // "." means no elements at all, so it must not be compared as a name.
  if (b == ".") b.clear();
  if (t == ".") t.clear();
  auto be = ElementsOf(b), te = ElementsOf(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // Climbing out of a relative base through its own ".." elements is not
  // expressible.
  for (size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return std::nullopt;
  }
  std::string out;
  // One ".." for each base element past the shared part, then the rest of the target: from "/r/a"
  // to "/r/b/c" only "r" is shared, which gives "../b/c".
  for (size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? std::string(".") : out;
}

// Expects cleaned text, as "a/../.." would not be noticed. Testing for the slash keeps a name like
// "..x" from counting.
bool EscapesBase(std::string_view relative) { return relative == ".." || relative.starts_with("../"); }
