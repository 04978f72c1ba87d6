// The hook through which a dispatch obtains a workspace for a new attempt.
// The dispatch step calls the preparer at most once, inside its open
// transaction, before writing any row; the cleanup runs once if and only if
// that transaction does not commit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "store/vantry_records.h"

namespace store {

// Each field may be empty; all empty means nothing was provisioned.
struct DispatchWorkspace {
  std::string base_ref, base_commit, branch_name, worktree_path, workspace_status;
};

struct PreparedWorkspace {
  DispatchWorkspace workspace;
  std::function<void()> cleanup;  // may be empty: nothing to undo
};

// (task as read in the dispatch transaction, new attempt number). An error
// means that nothing was provisioned.
using DispatchWorkspacePreparer = std::function<Result<PreparedWorkspace>(const Task&, int64_t attempt_no)>;

}  // namespace store
