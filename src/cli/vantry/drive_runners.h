// The local `inbox work` runners of a drive: started per pool, watched,
// started again after a death with a growing pause, and stopped together.
// Each runner is a process group that dies with the drive, however the
// drive ends (see workspace/agent_process.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "workspace/agent_process.h"

namespace cli::vantry {

// Runners that take one kind of work: the tasks of a role (`--workers
// backend=3`), or every task of the run (`--workers 3`, role empty). All of
// a pool's runners are one agent, so `inbox next` hands each thread to one
// of them.
struct WorkerPool {
  std::string role;   // empty: every task
  int64_t size = 0;
  std::string agent;  // "<role>@<run>", or "worker@<run>"
};

// `--workers 3` or `--workers backend=3,frontend=2` (0 starts none).
Result<std::vector<WorkerPool>> ParseWorkers(std::string_view workers, std::string_view run_id);

struct RunnerSetup {
  std::vector<std::string> argv_prefix;  // the inbox program and its --db
  std::string exec;                      // the agent command for inbox work --exec
  int64_t lease_seconds = 0;             // 0: inbox work's default
  std::string log_dir;                   // each runner's output goes to <log_dir>/<agent>-<n>.log
  std::string dir;                       // where the runners start
};

// What a runner did that a person should hear of.
struct RunnerNews {
  std::string text;     // "runner backend@r #2 ended (exit 1); starting it again in 4 s"
  bool needs_you = false;  // three deaths in a row
};

class RunnerPool {
 public:
  RunnerPool(RunnerSetup setup, std::vector<WorkerPool> pools);
  RunnerPool(const RunnerPool&) = delete;
  RunnerPool& operator=(const RunnerPool&) = delete;
  ~RunnerPool();

  // Starts the runners that are due (all at first, then those whose pause
  // after a death is over) and notices the ones that died.
  std::vector<RunnerNews> Tend();
  // How long until Tend has something to do; none while every runner runs.
  std::optional<std::chrono::milliseconds> NextDue() const;
  // SIGTERM to every runner (each hands its thread back), then SIGKILL to
  // what is left after `grace`.
  void Stop(std::chrono::milliseconds grace);

 private:
  struct Slot {
    const WorkerPool* pool = nullptr;
    int number = 0;
    std::optional<workspace::AgentProcess> process;
    int deaths_in_a_row = 0;
    std::chrono::steady_clock::time_point due{};
    std::chrono::steady_clock::time_point started{};
  };
  Result<workspace::AgentProcess> Start(const Slot& slot) const;

  RunnerSetup setup_;
  std::vector<WorkerPool> pools_;
  std::vector<Slot> slots_;
};

}  // namespace cli::vantry
