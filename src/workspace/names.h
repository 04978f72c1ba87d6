// Names of an attempt's branch and directory, derived from the run id, the
// task id and the attempt number. Ids are chosen by the leader and may hold
// anything; a segment keeps only ASCII letters and digits, with single dashes
// between them, so it is a valid ref component and a plain directory name that
// can never begin with "-" or ".".
//
// Cleaning alone would give ids such as "T.1", "T-1" and "T_1" one branch and
// one directory, and so one worktree for two tasks. An id that cleaning
// changes therefore gets a suffix: "--" and the first six hex digits of the
// SHA-1 of the raw id. A clean segment never holds "--", so a suffixed
// segment can never equal the plain segment of another id. Attempts recorded
// before the suffix existed keep their unsuffixed names (RecordedLayoutOf).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/paths.h"

namespace workspace {

// "Run #1" -> "Run-1", "feat/login.v2" -> "feat-login-v2", "__x__" -> "x";
// nothing usable left -> "item".
std::string SanitizeSegment(std::string_view value);

// The segment of one id: the id itself when it is already clean ("api",
// "T-1"), else its cleaned form with the suffix ("T.1" -> "T-1--c86db4").
std::string AttemptSegment(std::string_view id);

// The run and task segments that an attempt's branch and directory use.
struct AttemptLayout {
  std::string run_segment, task_segment;
  bool operator==(const AttemptLayout&) const = default;
};

// The layout new attempts of a task get. A task whose segment would be
// "landed" gets the suffix too: the run's landing branch has that name.
AttemptLayout LayoutOf(std::string_view run_id, std::string_view task_id);
inline constexpr std::string_view kLandedSegment = "landed";

// Where a recorded worktree path <root>/<run>/<task>/<last element> puts the
// run and task, in either naming: the current one, or plain cleaning as
// attempts recorded before the suffix have it. None when the path follows
// neither for this run and task.
struct RecordedLayout {
  std::string workspace_root;
  AttemptLayout layout;
};
std::optional<RecordedLayout> RecordedLayoutOf(std::string_view run_id, std::string_view task_id,
                                               std::string_view worktree_path);

// "vantry/<run>/<task>/attempt-<n>"; the fixed first element keeps it from
// ever reading as an option.
std::string BuildAttemptBranchName(const AttemptLayout& layout, int64_t attempt_no);

// <workspace root>/<run>/<task>/attempt-<n>, cleaned.
std::string BuildAttemptWorktreePath(std::string_view workspace_root, const AttemptLayout& layout, int64_t attempt_no);

// "vantry/<run>/landed": the branch a run's results land on unless the run
// names another.
std::string DefaultLandingBranch(std::string_view run_id);

// Refuses, as invalid input, a branch name git would refuse (the rules of
// git check-ref-format --branch) and one that would read as an option.
Status CheckBranchName(std::string_view name);

// "refs/vantry/saved/<run>/<task>/attempt-<n>": where the uncommitted work of
// an attempt's worktree is kept when the worktree is removed.
std::string BuildSavedWorkRef(const AttemptLayout& layout, int64_t attempt_no);

// Refuses, as invalid input and before anything exists, an attempt whose
// names would not fit: a run or task segment longer than one directory entry
// may be (it is a directory of the worktree path and of the branch's ref
// file), a worktree path, or a ref file in the common git directory, longer
// than a path may be. The message says what to shorten.
Status CheckAttemptNameLengths(const AttemptLayout& layout, const std::string& worktree_path, const std::string& branch,
                               const std::string& common_git_dir, const NameLimits& limits);

}  // namespace workspace
