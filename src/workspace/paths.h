// Lexical path helpers with the semantics the workspace layout is defined in:
// cleaning never consults the file system, so a path is judged by its text.
// Also the small file-system steps of provisioning, with their errors as
// values.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "store/errors.h"

namespace workspace {

// The shortest lexical equivalent: repeated and trailing slashes dropped,
// "." elements removed, ".." elements resolved against their parent (and
// dropped at the root). "" cleans to ".".
std::string cleanPath(std::string_view path);

// The elements joined by "/" and cleaned; empty elements are skipped.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Everything but the last element, cleaned ("/a/b" -> "/a", "/" -> "/").
std::string parentDir(std::string_view path);

// `target` relative to `base`, both cleaned first. Absent when one path is
// absolute and the other is not.
std::optional<std::string> relativePath(std::string_view base, std::string_view target);

// True for ".." and for paths that begin with the element "..": the path
// leaves its base.
bool escapesBase(std::string_view relative);

// Creates the directory and every missing ancestor with the given mode.
Status makeDirs(const std::string& path, unsigned mode);

// What a file system allows: the longest name of one directory entry and the
// longest path, both in bytes and without the terminating NUL.
struct NameLimits {
  size_t name_max = 255;
  size_t path_max = 4095;
};

// The limits of the file system that holds `path`, asked at its nearest
// existing ancestor; the common Linux values when the system does not say.
NameLimits FileSystemLimits(const std::string& path);

}  // namespace workspace
