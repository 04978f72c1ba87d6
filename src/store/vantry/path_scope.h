// Write scopes: the paths a task says it changes, as git pathspec globs
// relative to the repository's top ("src/auth/**", "docs/*.md", "Makefile").
//
// A glob follows git's glob magic: "*" and "?" stay inside one path segment,
// "[...]" is a class of one character, and "**" as a whole segment matches
// any number of segments ("a/**/b" matches "a/b" and "a/x/y/b"). As in any
// pathspec, a glob also matches everything below a directory it names
// ("src/auth" matches "src/auth/login.c").
//
// Two globs overlap when some path could match both; the answer is exact (the
// two patterns' automata are searched together), never a guess on prefixes.
#pragma once

#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace store {

// Refuses what is no repository-relative glob: empty, absolute, "..", a
// pathspec magic prefix (":(...)"), an unclosed "[", control characters.
// Returns the glob in the one spelling it is stored in (no "./", no trailing
// "/", no doubled "/").
Result<std::string> NormalizePathGlob(std::string_view glob);

// True when some path matches both globs. Both are normalised.
bool PathGlobsOverlap(std::string_view a, std::string_view b);

// The first pair (a from `left`, b from `right`) that overlaps, or nothing.
struct ScopeOverlap {
  std::string left;
  std::string right;
};
std::optional<ScopeOverlap> FindScopeOverlap(const std::vector<std::string>& left,
                                             const std::vector<std::string>& right);

// True when `path` (a file path relative to the top) lies in the glob.
bool PathInGlob(std::string_view path, std::string_view glob);

}  // namespace store
