// The fixture of the landing tests: a run "r" in a real repository whose
// tasks are all code work of the worker "w", with the worker's side (commit,
// report done) and the land's.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

namespace e2e {

// The run "r" in the fixture's repository; every task is code work of the
// worker "w".
struct Landing : RepoFixture {
  // `init`: more flags of the run's init (--verify, --onto).
  explicit Landing(std::vector<std::string> init = {}) {
    std::vector<std::string> args{"run", "init", "--run", "r", "--goal", "g"};
    args.insert(args.end(), init.begin(), init.end());
    MustVantry(db, args);
  }

  void Add(const std::string& task, const std::string& depends_on = "", const std::string& priority = "normal",
           std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"task",  "add",          "--run", "r", "--task", task, "--title", "Task " + task,
                                  "--default-to", "w", "--priority", priority};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!depends_on.empty()) {
      args.push_back("--depends-on");
      args.push_back(depends_on);
    }
    MustVantry(db, args);
  }
  void Dispatch(const std::string& task) {
    MustVantry(db, {"dispatch", "--run", "r", "--task", task, "--repo-path", repo, "--strict-worktree"});
  }
  // The worker commits `file` in its worktree and reports done; returns the commit.
  std::string Finish(const std::string& task, const std::string& file, const std::string& text, int attempt = 1) {
    std::string commit = CommitFile(Worktree(task, attempt), file, text, "Work on " + task);
    ReportDone(task, attempt);
    return commit;
  }
  void ReportDone(const std::string& task, int attempt = 1) {
    const std::string thread = ThreadOf(db, task, attempt);
    MustInbox(db, {"claim", "--agent", "w", "--thread", thread});
    MustInbox(db, {"done", "--agent", "w", "--thread", thread, "--summary", "finished"});
  }
  RunResult Land(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"land", "--run", "r", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Vantry(db, args);
  }
  // The subjects of the landing branch's merges, newest first.
  std::string LandedSubjects() const {
    return Git(repo, {"log", "--first-parent", "--merges", "--format=%s", "vantry/r/landed"});
  }
  std::string Status(const std::string& task) const {
    return QueryScalar(db, "SELECT status FROM tasks WHERE task_id = '" + task + "'");
  }
  std::string LandState(const std::string& task, int attempt = 1) const {
    return QueryScalar(db, "SELECT coalesce(max(state), '') FROM attempt_landings WHERE task_id = '" + task +
                               "' AND attempt_no = " + std::to_string(attempt));
  }
};

inline std::vector<std::string> Ids(const nlohmann::json& list) {
  std::vector<std::string> ids;
  for (const auto& item : list) ids.push_back(item["task_id"]);
  return ids;
}

}  // namespace e2e
