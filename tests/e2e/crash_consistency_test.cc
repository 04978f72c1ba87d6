// Crash consistency with real processes: a leader and several workers drive
// one run of code and plain tasks against one database and one git
// repository, while most of their commands are killed with SIGKILL a random
// few milliseconds after they start (inside write transactions, while they
// wait for the write lock, while git prepares a worktree). Between rounds
// and at the end the database must satisfy every invariant of
// crash_invariants.h, and without further faults the leader's loop must
// still bring the run to done.
//
// The random choices come from one seeded generator whose seed is printed;
// the timing of the kills is not reproducible, the choice of commands is.
// Environment (bench/crash_soak.sh sets them for the long run):
//   CRASH_SEED       the seed (default: derived from the clock)
//   CRASH_ROUNDS     the most rounds of 3 to 5 parallel commands per
//                    scenario; each scenario stops its chaos after a random
//                    number of them (from 10), or sooner when every task is
//                    done, and the rest is left to the leader's loop
//                    (default 80)
//   CRASH_SCENARIOS  fresh databases and repositories, one after another
//                    (default 16; when neither is set, no scenario starts
//                    after 40 seconds)
//   CRASH_KILL_MS    the longest delay before a kill (default 60)
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "crash_invariants.h"
#include "engine.h"
#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoll(v, nullptr, 10);
}

// One command of a worker or the leader.
struct Step {
  std::string program;  // kInbox or kVantry
  std::vector<std::string> args;
  std::string label;  // "inbox claim", "vantry dispatch", ...
};

// The tasks of the run: three levels, code work (workers whose names mark
// code, with worktrees) and plain work side by side.
struct TaskSpec {
  const char* id;
  const char* worker;
  bool code;
  const char* depends_on;
};
constexpr TaskSpec kTasks[] = {
    {"schema", "backend", true, ""},           {"notes", "writer", false, ""},
    {"widget", "frontend", true, ""},          {"api", "backend", true, "schema,notes"},
    {"guide", "writer", false, "notes"},       {"ui-tests", "tester", false, "widget"},
    {"release", "backend", true, "api,guide"}, {"announce", "tester", false, "ui-tests,guide"},
};

bool IsCode(const std::string& task) {
  for (const auto& t : kTasks)
    if (task == t.id) return t.code;
  return false;
}

// What the driver reads before choosing the next commands.
struct TaskView {
  std::string id, status;
  int64_t latest_attempt = 0;
};
struct ThreadView {
  std::string id, task, status, assigned_to, lease_holder;
  bool latest = false, live_lease = false;
};

class Scenario {
 public:
  Scenario(uint64_t seed, int kill_ms) : rng_(seed), kill_ms_(kill_ms) {}

  void SetUp() {
    MustVantry(db_, {"run", "init", "--run", "r", "--goal", "Ship the release"});
    for (const auto& t : kTasks) {
      std::vector<std::string> args{
          "task", "add", "--run", "r", "--task", t.id, "--title", std::string("Do ") + t.id, "--default-to", t.worker};
      if (t.code) args.insert(args.end(), {"--acceptance-json", R"({"writes_code":true})"});
      if (*t.depends_on) args.insert(args.end(), {"--depends-on", t.depends_on});
      MustVantry(db_, args);
    }
  }

  // Rounds of parallel commands, each killed at a random moment unless it
  // finished first; the invariants are checked every few rounds.
  void Chaos(int64_t rounds, Clock::time_point until) {
    for (int64_t round = 1; round <= rounds && Clock::now() < until; ++round) {
      Refresh();
      // A run whose every task is done has nothing left to break.
      if (std::all_of(tasks_.begin(), tasks_.end(), [](const TaskView& t) { return t.status == "done"; })) break;
      std::vector<Step> steps;
      const int parallel = 3 + static_cast<int>(rng_() % 3);
      for (int i = 0; i < parallel; ++i) steps.push_back(Pick() < 0.4 ? LeaderStep() : WorkerStep());
      RunKilling(steps);
      ++rounds_;
      if (round % 10 == 0) CheckNow("after round " + std::to_string(round));
      if (::testing::Test::HasFailure()) return;
    }
    CheckNow("after the chaos");
    for (const auto& row : Query(db_,
                                 "SELECT status || ' ' || count(*) FROM tasks WHERE run_id = 'r' GROUP BY status"
                                 " ORDER BY status"))
      after_chaos_ += (after_chaos_.empty() ? "" : ", ") + row[0];
    attempts_after_chaos_ = QueryScalar(db_, "SELECT count(*) FROM task_attempts");
  }

  // The leader's loop without faults: reconcile, rescue expired work, retry
  // failed tasks, answer questions, dispatch ready tasks; the workers claim
  // and finish what they are given. Ends when the run is done.
  //
  // A git lock file that a killed land or dispatch left is cleared only once
  // it is older than the git time limit (a younger one might be a live
  // git's): the loop runs its git under a short limit and, refused for such
  // a lock, waits it out and tries again, as a leader that reads the
  // refusal would.
  void DriveToDone(Clock::duration limit) {
    ScopedChildVariable git_limit("VANTRY_GIT_TIMEOUT=" + std::to_string(kFinalGitLimit.count()));
    const auto until = Clock::now() + limit;
    while (true) {
      Must(Vantry(db_, {"reconcile", "--run", "r"}), "reconcile");
      Land();
      if (QueryScalar(db_, "SELECT status FROM runs WHERE run_id = 'r'") == "done") break;
      if (Clock::now() > until) {
        ADD_FAILURE() << "the run did not reach done:\n" << Vantry(db_, {"status", "--run", "r"}).out << Dump();
        return;
      }
      auto rescued = Vantry(db_, {"rescue", "--run", "r", "--older-than", "10m"});
      if (WaitedOutALock(rescued)) rescued = Vantry(db_, {"rescue", "--run", "r", "--older-than", "10m"});
      if (rescued.exit_code != 10) Must(rescued, "rescue");
      Refresh();
      // Code work that said done without a result (a worker killed before
      // its commit, or one that never made it) goes back to work: its
      // dependents wait for a landed result.
      for (const auto& row :
           Query(db_, "SELECT t.task_id FROM tasks t JOIN task_attempts a ON a.run_id = t.run_id"
                      " AND a.task_id = t.task_id AND a.attempt_no = t.latest_attempt_no WHERE t.run_id = 'r'"
                      " AND t.status = 'done' AND coalesce(a.branch_name, '') <> ''"
                      " AND coalesce(a.result_commit, '') = ''"))
        MustWaitingOutALock({"retry", "--run", "r", "--task", row[0]}, "retry " + row[0]);
      for (const auto& t : tasks_) {
        if (t.status == "failed") MustWaitingOutALock({"retry", "--run", "r", "--task", t.id}, "retry " + t.id);
        if (t.status == "ready") {
          auto dispatched = Vantry(db_, DispatchArgs(t.id));
          if (!WaitedOutALock(dispatched)) Must(dispatched, "dispatch " + t.id);
        }
      }
      Refresh();
      for (const auto& th : threads_) {
        if (!th.latest) continue;
        const std::string agent = th.live_lease ? th.lease_holder : th.assigned_to;
        if (th.status == "pending") {
          Must(Inbox(db_, {"claim", "--thread", th.id, "--agent", agent, "--lease-seconds", "60"}), "claim");
          Must(Inbox(db_, {"update", "--thread", th.id, "--agent", agent, "--status", "in_progress", "--summary",
                           "working"}),
               "update");
        } else if (th.status != "done" && th.status != "failed" && th.status != "cancelled" && th.live_lease) {
          if (th.status == "blocked" && TaskStatus(th.task) == "blocked") {
            Must(Vantry(db_, {"answer", "--run", "r", "--task", th.task, "--body", "Go ahead."}), "answer");
            MustUnlessLeaseRanOut(Inbox(db_, {"update", "--thread", th.id, "--agent", agent, "--status",
                                              "in_progress", "--summary", "resumed"}),
                                  "update", th.id);
          }
          if (IsCode(th.task)) CommitInWorktree(th.task);
          MustUnlessLeaseRanOut(
              Inbox(db_, {"done", "--thread", th.id, "--agent", agent, "--summary", "finished " + th.task}), "done",
              th.id);
        }
        // Without a live lease the thread's worker is gone: the rescue
        // above hands it on once the lease has run out.
      }
      if (::testing::Test::HasFailure()) return;
      std::this_thread::sleep_for(100ms);
    }
    CheckLanded();
    auto cleaned = Vantry(db_, {"cleanup", "--run", "r", "--all-completed"});
    if (cleaned.exit_code != 10) Must(cleaned, "cleanup");
    CheckNow("after the run was done");
  }

  void Report(std::ostream& out) const {
    out << "  rounds " << rounds_ << ", commands " << started_ << ", killed " << kills_ << " (";
    bool first = true;
    for (const auto& [label, n] : kills_by_label_) {
      out << (first ? "" : ", ") << label << " " << n;
      first = false;
    }
    out << "), invariant checks " << checks_ << ", violations " << violations_
        << "\n  tasks after the chaos: " << after_chaos_ << " (" << attempts_after_chaos_
        << " attempts)\n  exits of the others:";
    for (const auto& [code, n] : exits_) out << " " << code << "x" << n;
    if (leases_run_out_ > 0) out << "\n  worker commands after their lease ran out, refused: " << leases_run_out_;
    if (locks_waited_out_ > 0) out << "\n  git locks of killed commands waited out: " << locks_waited_out_;
    out << "\n";
  }

  int64_t kills() const { return kills_; }
  int64_t violations() const { return violations_; }
  int64_t rounds() const { return rounds_; }

 private:
  double Pick() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  template <class T>
  const T& OneOf(const std::vector<T>& v) {
    return v[rng_() % v.size()];
  }

  void Refresh() {
    tasks_.clear();
    for (auto& row : Query(db_, "SELECT task_id, status, coalesce(latest_attempt_no, 0) FROM tasks WHERE run_id = 'r'"))
      tasks_.push_back({row[0], row[1], std::stoll(row[2])});
    threads_.clear();
    for (auto& row : Query(db_,
                           "SELECT th.thread_id, th.task_id, th.status, th.assigned_to, coalesce(l.agent_id, ''),"
                           " a.thread_id IS NOT NULL, l.released_at IS NULL AND l.expires_at IS NOT NULL AND"
                           " julianday(l.expires_at) > julianday('now', '+0.3 seconds')"
                           " FROM threads th LEFT JOIN leases l ON l.thread_id = th.thread_id"
                           " LEFT JOIN tasks t ON t.run_id = th.run_id AND t.task_id = th.task_id"
                           " LEFT JOIN task_attempts a ON a.run_id = t.run_id AND a.task_id = t.task_id"
                           "  AND a.attempt_no = t.latest_attempt_no AND a.thread_id = th.thread_id"
                           " ORDER BY th.created_at")) {
      threads_.push_back({row[0], row[1], row[2], row[3], row[4], row[5] == "1", row[6] == "1"});
    }
  }

  std::string TaskStatus(const std::string& task) const {
    for (const auto& t : tasks_)
      if (t.id == task) return t.status;
    return "";
  }

  std::vector<std::string> DispatchArgs(const std::string& task) const {
    std::vector<std::string> args{"dispatch", "--run", "r", "--task", task};
    if (IsCode(task)) args.insert(args.end(), {"--repo-path", repo_});
    return args;
  }

  std::vector<std::string> TasksIn(std::initializer_list<const char*> statuses) const {
    std::vector<std::string> out;
    for (const auto& t : tasks_)
      for (const char* s : statuses)
        if (t.status == s) out.push_back(t.id);
    return out;
  }

  Step LeaderStep() {
    auto v = [&](std::vector<std::string> args, std::string label) {
      return Step{kVantry, std::move(args), "vantry " + label};
    };
    const auto ready = TasksIn({"ready"});
    const auto failed = TasksIn({"failed"});
    const auto blocked = TasksIn({"blocked"});
    const auto stuck = TasksIn({"blocked", "failed"});
    const double p = Pick();
    if (p < 0.25 && !ready.empty()) return v(DispatchArgs(OneOf(ready)), "dispatch");
    if (p < 0.35 && !failed.empty()) return v({"retry", "--run", "r", "--task", OneOf(failed)}, "retry");
    if (p < 0.42 && !stuck.empty()) {
      const std::string task = OneOf(stuck);
      std::string to;
      for (const auto& t : kTasks)
        if (task == t.id) to = std::string(t.worker) + "-2";
      return v({"reassign", "--run", "r", "--task", task, "--to", to, "--reason", "moving on"}, "reassign");
    }
    if (p < 0.52 && !blocked.empty())
      return v({"answer", "--run", "r", "--task", OneOf(blocked), "--body", "Use the default."}, "answer");
    if (p < 0.60) return v({"rescue", "--run", "r", "--older-than", Pick() < 0.5 ? "0s" : "1s"}, "rescue");
    if (p < 0.63) return v({"stalled", "--run", "r", "--older-than", "1s"}, "stalled");
    if (p < 0.67) return v({"cleanup", "--run", "r", "--all-completed"}, "cleanup");
    if (p < 0.70) return v({"ready", "--run", "r"}, "ready");
    if (p < 0.75) {
      // In batches of every size, sometimes with a check that the kill may
      // interrupt.
      static const std::vector<std::string> batches{"1", "2", "50"};
      std::vector<std::string> land{"land", "--run", "r", "--batch", OneOf(batches)};
      if (Pick() < 0.5) land.insert(land.end(), {"--check", "sleep 0.05"});
      return v(land, "land");
    }
    if (p < 0.79 && !tasks_.empty()) return v(DispatchArgs(OneOf(tasks_).id), "dispatch");  // maybe refused
    return v({"reconcile", "--run", "r"}, "reconcile");
  }

  Step WorkerStep() {
    std::vector<const ThreadView*> open, latest;
    for (const auto& th : threads_) {
      if (th.status == "done" || th.status == "failed" || th.status == "cancelled") continue;
      open.push_back(&th);
      if (th.latest) latest.push_back(&th);
    }
    if (open.empty()) return LeaderStep();
    // Mostly the current attempt; sometimes a worker that was handed off
    // comes back, or acts on a thread that moved on.
    const ThreadView& th = Pick() < 0.9 && !latest.empty() ? *OneOf(latest) : *OneOf(open);
    std::string agent = th.assigned_to;
    if (Pick() < 0.05) agent += "-stray";
    auto i = [&](std::vector<std::string> args, std::string label) {
      args.insert(args.end(), {"--thread", th.id, "--agent", agent});
      return Step{kInbox, std::move(args), "inbox " + label};
    };
    const std::string lease = std::to_string(1 + rng_() % 3);
    if (th.status == "pending") return i({"claim", "--lease-seconds", lease}, "claim");
    const double p = Pick();
    if (p < 0.25) return i({"done", "--summary", "finished"}, "done");
    if (p < 0.35) return i({"fail", "--summary", "it broke"}, "fail");
    if (p < 0.50)
      return i({"update", "--status", "blocked", "--summary", "Which way?", "--payload-json", R"({"options":[1,2]})"},
               "update");
    if (p < 0.65) return i({"update", "--status", "in_progress", "--summary", "on it"}, "update");
    if (p < 0.80) return i({"renew", "--lease-seconds", lease}, "renew");
    if (p < 0.90) return i({"reply", "--to", "vantry", "--summary", "a note"}, "reply");
    return i({"wait-reply", "--keep-lease", "--lease-seconds", lease, "--timeout-seconds", "1"}, "wait-reply");
  }

  struct Running {
    Step step;
    Background bg;
    Clock::time_point kill_at = Clock::time_point::max();
    bool signalled = false;
  };

  // Starts every step at once and kills each at its own moment, unless it
  // finished before. A kill takes the whole process group, git included, as
  // a supervisor ends a command it gave up on. A program killed alone would
  // leave its git child working without the repository lock (which a child
  // never inherits, so that a hook's daemon can never keep it) and racing
  // the next dispatch; that case is outside what this test asserts.
  void RunKilling(const std::vector<Step>& steps) {
    std::vector<Running> running;
    for (const auto& s : steps) {
      Running r{s, {}, Clock::time_point::max(), false};
      std::vector<std::string> args{"--db", db_};
      args.insert(args.end(), s.args.begin(), s.args.end());
      const auto started = Clock::now();
      r.bg = Start(s.program, args, "", ProcessGroup::Own);
      ASSERT_GT(r.bg.pid, 0) << s.label;
      // Squared, so that about a third of the kills land in the first tenth
      // of the range, where the short inbox commands run their transaction.
      const double u = Pick();
      if (Pick() < 0.8) r.kill_at = started + std::chrono::microseconds(static_cast<int64_t>(u * u * kill_ms_ * 1000));
      running.push_back(std::move(r));
      ++started_;
    }
    size_t left = running.size();
    while (left > 0) {
      for (auto& r : running) {
        if (r.bg.pid < 0) continue;
        int status = 0;
        pid_t got = waitpid(r.bg.pid, &status, WNOHANG);
        if (got == r.bg.pid) {
          Collect(r, status);
          r.bg.pid = -1;
          --left;
        } else if (!r.signalled && Clock::now() >= r.kill_at) {
          kill(-r.bg.pid, SIGKILL);
          r.signalled = true;
        } else if (!r.signalled && Clock::now() >= r.bg.deadline) {
          // A hang is a fault, not one of the planned kills.
          kill(-r.bg.pid, SIGKILL);
          r.signalled = true;
          ADD_FAILURE() << "still running after " << kProgramDeadline.count() << " s, killed: " << r.bg.command;
        }
      }
      if (left > 0) std::this_thread::sleep_for(200us);
    }
  }

  void Collect(const Running& r, int status) {
    std::string out = ReadWholeFile(r.bg.out_path).value_or(""), err = ReadWholeFile(r.bg.err_path).value_or("");
    unlink(r.bg.out_path.c_str());
    unlink(r.bg.err_path.c_str());
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills_;
      ++kills_by_label_[r.step.label];
      return;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ++exits_[code];
    // Refusals (10 to 40) are the expected answers to commands chosen at
    // random; anything else from a command that was not killed is a fault.
    if (code == 0 || (code >= 10 && code <= 40)) return;
    std::string cmd;
    for (const auto& a : r.step.args) cmd += " " + a;
    ADD_FAILURE() << r.step.label << " exited " << code << " without being killed:" << cmd << "\n" << out << err;
  }

  void Must(const RunResult& r, const std::string& what) {
    EXPECT_EQ(r.exit_code, 0) << what << ":\n" << r.out << r.err << Dump();
  }

  // A lease taken in the chaos lasts a few seconds, and on a loaded machine
  // it can run out between the look at it and the worker's command, which
  // is then rightly refused; the rescue hands the thread on. A refusal while
  // the lease still holds is a fault.
  void MustUnlessLeaseRanOut(const RunResult& r, const std::string& what, const std::string& thread) {
    const bool refused = r.exit_code != 0 && (r.out + r.err).find("no active lease") != std::string::npos;
    if (refused && QueryScalar(db_,
                               "SELECT count(*) FROM leases WHERE thread_id = '" + thread +
                                   "' AND released_at IS NULL AND julianday(expires_at) <= julianday('now')") != "0") {
      ++leases_run_out_;
      return;
    }
    Must(r, what);
  }

  void CheckNow(const std::string& when) {
    ++checks_;
    auto found = CheckInvariants(db_);
    violations_ += static_cast<int64_t>(found.size());
    EXPECT_TRUE(found.empty()) << when << ":\n" << Describe(found);
  }

  // The worker of a code task leaves a commit on its attempt's branch.
  // Lands what is done; there may be nothing to land.
  void Land() {
    auto landed = Vantry(db_, {"land", "--run", "r"});
    if (WaitedOutALock(landed)) landed = Vantry(db_, {"land", "--run", "r"});
    if (landed.exit_code != 10) Must(landed, "land");
  }

  // A vantry command that must succeed, run once more after a git lock that
  // was too young to clear has been waited out.
  void MustWaitingOutALock(const std::vector<std::string>& args, const std::string& what) {
    auto r = Vantry(db_, args);
    if (WaitedOutALock(r)) r = Vantry(db_, args);
    Must(r, what);
  }

  // Refused for a git lock that is too young to clear: waits until it is
  // older than the loop's git time limit; true then.
  bool WaitedOutALock(const RunResult& r) {
    if (r.exit_code == 0 || r.err.find(" is held or recent (written ") == std::string::npos) return false;
    ++locks_waited_out_;
    std::this_thread::sleep_for(kFinalGitLimit + 500ms);
    return true;
  }

  // Every result of the finished run is on the landing branch, merged once,
  // whatever lands were killed on the way.
  void CheckLanded() {
    Land();
    EXPECT_EQ(QueryScalar(db_,
                          "SELECT count(*) FROM tasks t JOIN task_attempts a ON a.run_id = t.run_id AND"
                          " a.task_id = t.task_id AND a.attempt_no = t.latest_attempt_no"
                          " WHERE coalesce(a.result_commit, '') <> '' AND NOT EXISTS (SELECT 1 FROM"
                          " attempt_landings l WHERE l.run_id = a.run_id AND l.task_id = a.task_id AND"
                          " l.attempt_no = a.attempt_no AND l.state = 'landed')"),
              "0")
        << Dump();
    if (QueryScalar(db_, "SELECT count(*) FROM run_landings") == "0") return;  // nothing had a result
    const std::string trailers = Git(repo_, {"log", "--first-parent", "--format=%(trailers:key=Vantry-Task,valueonly)",
                                             "vantry/r/landed"});
    std::map<std::string, int> merges;
    std::istringstream lines(trailers);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) {
        EXPECT_EQ(++merges[line], 1) << "merged twice: " << line;
      }
    }
  }

  void CommitInWorktree(const std::string& task) {
    std::string tree = QueryScalar(db_,
                                   "SELECT coalesce(worktree_path, '') FROM task_attempts a JOIN tasks t ON"
                                   " t.run_id = a.run_id AND t.task_id = a.task_id AND t.latest_attempt_no ="
                                   " a.attempt_no WHERE t.task_id = '" +
                                       task + "'");
    if (tree.empty() || !fs::exists(tree)) return;
    CommitFile(tree, task + ".txt", task + "\n", "work on " + task);
  }

  std::string Dump() const {
    std::string out;
    for (const auto& row : Query(db_,
                                 "SELECT t.task_id, t.status, a.attempt_no, a.status, a.workspace_status,"
                                 " th.status, a.worktree_path FROM tasks t LEFT JOIN task_attempts a ON"
                                 " a.run_id = t.run_id AND a.task_id = t.task_id LEFT JOIN threads th ON"
                                 " th.thread_id = a.thread_id ORDER BY t.task_id, a.attempt_no")) {
      for (const auto& col : row) out += col + " ";
      out += "\n";
    }
    // What git and the file system hold, for a workspace that is in the way.
    out += RunTool({"git", "-C", repo_, "worktree", "list", "--porcelain"}).out;
    out += RunTool({"sh", "-c", "ls -la \"$0\"/.vantry/worktrees/r/*/* \"$0\"/.git/worktrees/*", repo_}).out;
    return out;
  }

  RepoFixture files_;  // the repository and, beside it, the database
  const std::string repo_ = files_.repo, db_ = files_.db;
  std::mt19937_64 rng_;
  int64_t kill_ms_;
  std::vector<TaskView> tasks_;
  std::vector<ThreadView> threads_;
  int64_t rounds_ = 0, started_ = 0, kills_ = 0, checks_ = 0, violations_ = 0, locks_waited_out_ = 0;
  // The git time limit of the loop without faults: generous for the git of
  // this small repository on a busy machine, short to wait out.
  static constexpr std::chrono::seconds kFinalGitLimit{5};
  std::map<std::string, int64_t> kills_by_label_;
  std::map<int, int64_t> exits_;
  std::string after_chaos_, attempts_after_chaos_;
  int64_t leases_run_out_ = 0;
};

TEST(CrashConsistency, KilledWorkersAndLeadersLeaveARunThatIsConsistentAndStillFinishes) {
  const uint64_t seed = static_cast<uint64_t>(
      EnvInt("CRASH_SEED",
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()));
  auto given = [](const char* name) { return getenv(name) && *getenv(name); };
  const int64_t rounds = EnvInt("CRASH_ROUNDS", 80);
  const int64_t scenarios = EnvInt("CRASH_SCENARIOS", 16);
  const int kill_ms = static_cast<int>(EnvInt("CRASH_KILL_MS", 60));
  // The default (CI) length stops its chaos after 40 seconds on a slow machine.
  const bool soak = given("CRASH_ROUNDS") || given("CRASH_SCENARIOS");
  const auto chaos_until = soak ? Clock::time_point::max() : Clock::now() + 40s;
  std::cout << "crash seed " << seed << " (replay the choices with CRASH_SEED=" << seed << ")\n";

  std::mt19937_64 seeds(seed);
  int64_t kills = 0, violations = 0, total_rounds = 0;
  for (int64_t n = 1; n <= scenarios && Clock::now() < chaos_until; ++n) {
    const uint64_t scenario_seed = seeds();
    SCOPED_TRACE("scenario " + std::to_string(n) + " of seed " + std::to_string(seed));
    Scenario s(scenario_seed, kill_ms);
    s.SetUp();
    ASSERT_FALSE(HasFatalFailure());
    s.Chaos(std::min<int64_t>(rounds, 10 + static_cast<int64_t>(scenario_seed % std::max<int64_t>(rounds - 9, 1))),
            chaos_until);
    s.DriveToDone(60s);
    std::cout << "scenario " << n << ":\n";
    s.Report(std::cout);
    kills += s.kills();
    violations += s.violations();
    total_rounds += s.rounds();
    if (HasFailure()) break;
  }
  std::cout << "crash total: " << total_rounds << " rounds, " << kills << " kills, " << violations
            << " invariant violations\n";
  EXPECT_GT(kills, 0);
}

// The checker itself: a small consistent run (a code task claimed in its
// worktree, a plain task done) passes; each kind of damage is reported by
// the invariant it breaks, with the offending row.
TEST(CrashConsistency, EachInvariantReportsTheRowsThatBreakIt) {
  struct Case {
    std::string damage;  // SQL, or "rm" to remove the worktree; $API / $DOCS name the threads
    std::vector<std::string> broken;
    std::string row;  // text the report must show
  } cases[] = {
      {"", {}, ""},
      {"UPDATE leases SET released_at = NULL WHERE thread_id = '$DOCS'",
       {"a live lease is held on a claimed, open thread"},
       "$DOCS docs-writer"},
      {"UPDATE threads SET status = 'in_progress' WHERE thread_id = '$API'",
       {"thread status agrees with its last state-changing message"},
       "$API in_progress claimed"},
      {"UPDATE messages SET kind = 'progress' WHERE thread_id = '$API' AND kind = 'event'",
       {"a state-changing message belongs to its thread and has the kind of its status"},
       "$API"},
      {"UPDATE threads SET latest_message_id = (SELECT message_id FROM messages WHERE thread_id = '$API' AND kind ="
       " 'task') WHERE thread_id = '$API'",
       {"a thread's latest message is the last one written into it"},
       "$API"},
      {"DELETE FROM events WHERE thread_id = '$API' AND event_type = 'thread_claimed'",
       {"thread status agrees with its last state-changing message",
        "a thread's latest message is the last one written into it", "every message was written with its thread event"},
       "$API claimed pending"},
      {"UPDATE task_attempts SET thread_id = 'thr_gone' WHERE task_id = 'docs'",
       {"every attempt points to an existing thread of its task"},
       "r docs 1 thr_gone <no thread>"},
      {"UPDATE tasks SET latest_attempt_no = 2 WHERE task_id = 'api'",
       {"a task's latest attempt number is its highest, counted from 1 without gaps",
        "a task's only open thread is its latest attempt's"},
       "r api 2 1 1"},
      {"INSERT INTO events (run_id, task_id, source, event_type, created_at) VALUES ('r', 'ghost', 'vantry',"
       " 'task_ready', '2030-01-01T00:00:00Z')",
       {"no event refers to a missing task or thread"},
       "task_ready r ghost <null>"},
      {"INSERT INTO artifacts (artifact_id, message_id, path, kind, created_at) VALUES ('art_1', 'msg_gone', 'x',"
       " 'file', '2030-01-01T00:00:00Z')",
       {"foreign keys hold"},
       "artifacts"},
      {"rm", {"a created or active worktree of an unfinished attempt exists on disk"}, "/r/api/attempt-1 r api 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    // A server refuses the write that would break the key.
    if (OnPostgres() && c.broken == std::vector<std::string>{"foreign keys hold"}) continue;
    RepoFixture f;
    const std::string &repo = f.repo, &db = f.db;
    MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "api", "--title", "API", "--default-to", "backend"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "docs", "--title", "Docs", "--default-to", "docs-writer"});
    MustVantry(db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", repo});
    MustVantry(db, {"dispatch", "--run", "r", "--task", "docs"});
    const std::string api = ThreadOf(db, "api"), docs = ThreadOf(db, "docs");
    for (const auto& [thread, agent] : {std::pair{api, "backend"}, std::pair{docs, "docs-writer"}})
      ASSERT_EQ(Inbox(db, {"claim", "--thread", thread, "--agent", agent}).exit_code, 0);
    ASSERT_EQ(Inbox(db, {"done", "--thread", docs, "--agent", "docs-writer", "--summary", "ok"}).exit_code, 0);
    MustVantry(db, {"reconcile", "--run", "r"});

    auto fill = [&](std::string text) {
      for (const auto& [name, value] : {std::pair{std::string("$API"), api}, std::pair{std::string("$DOCS"), docs}})
        for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
      return text;
    };
    if (c.damage == "rm") {
      fs::remove_all(repo + "/.vantry/worktrees/r/api/attempt-1");
    } else if (!c.damage.empty()) {
      ShellSql(db, fill(c.damage));
    }
    auto found = CheckInvariants(db);
    std::vector<std::string> names;
    for (const auto& v : found) names.push_back(v.invariant);
    EXPECT_EQ(names, c.broken) << Describe(found);
    EXPECT_NE(Describe(found).find(fill(c.row)), std::string::npos) << Describe(found);
  }
}

}  // namespace
}  // namespace e2e
