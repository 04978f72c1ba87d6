// Lexical path helpers: cleaning never consults the file system, so a path
// is judged by its text (the workspace layout is defined this way).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// The shortest lexical equivalent: repeated and trailing slashes dropped,
// "." elements removed, ".." elements resolved against their parent (and
// dropped at the root). "" cleans to ".".
std::string CleanPath(std::string_view path);

// The elements joined by "/" and cleaned; empty elements are skipped.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Everything but the last element, cleaned ("/a/b" -> "/a", "/" -> "/").
std::string ParentDir(std::string_view path);

// The last element of a cleaned path ("/a/b" -> "b", "b" -> "b").
std::string_view LastElement(std::string_view clean_path);

// `target` relative to `base`, both cleaned first. Absent when one path is
// absolute and the other is not.
std::optional<std::string> RelativePath(std::string_view base, std::string_view target);

// True for ".." and for paths that begin with the element "..": the path
// leaves its base.
bool EscapesBase(std::string_view relative);
