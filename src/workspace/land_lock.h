// One land at a time per run. A land merges and checks with neither the
// repository lock nor a transaction held, so two lands of one run could
// otherwise merge the same results and each report the other's. The lock is
// an flock on a file of the run's own in the common git directory, released
// by the kernel however its holder ends; the file holds the holder's pid so
// the refusal can name it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace workspace {

class LandLock {
 public:
  // Takes the lock without waiting. Held by another process: invalid state,
  // "a land of run R is running (pid N); ...". A second land does not wait,
  // because a land lasts as long as its checks, which may be far longer
  // than any time limit a caller would choose for a wait.
  static Result<std::unique_ptr<LandLock>> Take(const std::string& common_git_dir, const std::string& run_id);

  LandLock(const LandLock&) = delete;
  LandLock& operator=(const LandLock&) = delete;
  ~LandLock();

 private:
  explicit LandLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace workspace
