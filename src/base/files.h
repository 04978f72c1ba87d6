// The file-system steps the programs take, with their failures as values
// whose text names the system call and the path ("mkdir a/b: not a
// directory").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

// The system's text for an errno value, starting lower-case as the rest of
// our messages do ("no such file or directory").
std::string SystemErrorText(int err);

// The whole content of a file, unchanged, refusing one longer than
// `max_bytes` (InvalidInput "<path> is larger than <n> bytes") without
// reading further; devices and pipes are read the same way.
Result<std::string> ReadFile(std::string_view path, size_t max_bytes);
// As ReadFile, but a missing file reads as empty text.
Result<std::string> ReadFileIfPresent(const std::string& path, size_t max_bytes);
// Appends text to a file, creating it (0644) when missing.
Status AppendToFile(const std::string& path, std::string_view text);

// Writes `content` to a new temporary file in the directory of `path`
// (`mode` before the umask), flushes it to disk and renames it over `path`,
// so a reader or a crash never meets half a file. On failure the temporary
// file is removed and `path` is untouched.
Status WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode = 0644);

// Creates the directory and every missing ancestor with the given mode.
// Walks the path without recursion; a path longer than the system accepts
// fails at once.
Status MakeDirs(std::string_view path, unsigned mode);

// What a file system allows: the longest name of one directory entry and the
// longest path, both in bytes and without the terminating NUL.
struct NameLimits {
  size_t name_max = 255;
  size_t path_max = 4095;
};

// The limits of the file system that holds `path`, asked at its nearest
// existing ancestor; the common Linux values when the system does not say.
NameLimits FileSystemLimits(const std::string& path);

Result<std::string> CurrentDirectory();
// `path` made absolute against the working directory, then cleaned.
Result<std::string> AbsolutePath(std::string_view path);
