// Names of an attempt's branch and directory, derived from the run id, the
// task id and the attempt number. Ids are chosen by the leader and may hold
// anything; a segment keeps only ASCII letters and digits, with single dashes
// between them, so it is a valid ref component and a plain directory name that
// can never begin with "-" or ".".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/paths.h"

namespace workspace {

// "Run #1" -> "Run-1", "feat/login.v2" -> "feat-login-v2", "__x__" -> "x";
// nothing usable left -> "item".
std::string SanitizeSegment(std::string_view value);
std::string SanitizeGitSegment(std::string_view value);
std::string SanitizePathSegment(std::string_view value);

// "vantry/<run>/<task>/attempt-<n>"; the fixed first element keeps it from
// ever reading as an option.
std::string BuildAttemptBranchName(std::string_view run_id, std::string_view task_id, int64_t attempt_no);

// <workspace root>/<run>/<task>/attempt-<n>, cleaned.
std::string BuildAttemptWorktreePath(std::string_view workspace_root, std::string_view run_id, std::string_view task_id,
                                     int64_t attempt_no);

// Refuses, as invalid input and before anything exists, an attempt whose
// names would not fit: a run or task segment longer than one directory entry
// may be (it is a directory of the worktree path and of the branch's ref
// file), a worktree path, or a ref file in the common git directory, longer
// than a path may be. The message says what to shorten.
Status CheckAttemptNameLengths(std::string_view run_id, std::string_view task_id, const std::string& worktree_path,
                               const std::string& branch, const std::string& common_git_dir, const NameLimits& limits);

}  // namespace workspace
