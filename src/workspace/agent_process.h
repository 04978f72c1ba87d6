// An agent's command, run for `inbox work` through `sh -c` in a process
// group of its own, reading /dev/null and appending standard output and
// standard error to a log file.
//
// Nothing the command starts outlives the runner. A small keeper process
// (a fork of the runner that never execs) leads the group and starts the
// shell in it. When the shell ends, the keeper hands its wait status to the
// runner through a pipe and kills whatever the shell left behind in the
// group. When the runner goes, however it goes (SIGKILL included), the
// keeper sees its lifeline pipe close and kills the whole group. The keeper
// ignores SIGTERM, so that Terminate reaches the shell and its children
// while the keeper stays to report how the shell ended.
//
// The runner is expected to block SIGCHLD (and read it through a signalfd,
// say): a child's end then wakes it without a handler.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace workspace {

struct AgentCommand {
  std::string command;           // given to sh -c
  std::string dir;               // the working directory
  std::string log_path;          // appended to (made when missing)
  std::vector<std::string> env;  // "NAME=value", set over the runner's own environment
};

class AgentProcess {
 public:
  static Result<AgentProcess> Start(const AgentCommand& command);

  AgentProcess(AgentProcess&& other) noexcept;
  AgentProcess& operator=(AgentProcess&& other) = delete;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // Kills the group and reaps the keeper when the command still runs.
  ~AgentProcess();

  // The process group (the keeper's pid).
  pid_t group() const { return keeper_; }
  // Reaps the command without waiting: its wait status once it has ended
  // (the shell's, or SIGKILL's when the group was killed before the shell
  // could report), none while it runs.
  std::optional<int> Reap();
  // SIGTERM to the group: the shell and everything it started.
  void Terminate();
  // SIGKILL to the group, the keeper included.
  void Kill();

 private:
  AgentProcess(pid_t keeper, int lifeline, int status_pipe) : keeper_(keeper), lifeline_(lifeline), status_(status_pipe) {}

  pid_t keeper_ = -1;
  int lifeline_ = -1;  // write end, held by the runner only
  int status_ = -1;    // read end of the keeper's report
  std::optional<int> ended_;
};

// "exit 0", "exit 3", "killed by SIGTERM".
std::string DescribeWaitStatus(int status);

}  // namespace workspace
