// Child processes started from an argument vector (never through a shell of
// ours), each in a process group of its own that lives no longer than the
// child and no longer than us.
//
// The child reads /dev/null and writes standard output and standard error
// into one pipe (collected here) or one file (appended to); it inherits none
// of our other descriptors, and its environment is ours less the names the
// caller withholds, plus the entries the caller adds.
//
// How the group ends with us, however we end. Between us and the program
// sits a guard: a fork of ours that never runs our code again. It makes
// itself the leader of a new process group, asks the kernel for a signal
// when we die (PR_SET_PDEATHSIG) and starts the program in that group. When
// we die (also of SIGKILL, which nothing of ours can catch) the guard kills
// its whole group, which is the program and everything it started. A parent-
// death signal on the program itself would not do: it reaches only the one
// process, and a hook, a filter or a shell's background job runs on.
// A process that leaves the group (setsid, setpgid) has asked to be a daemon
// and is not followed.
//
// The guard passes the program's exit status on as its own, so the group's
// id is the guard's pid and stays ours (a zombie until we reap it): a signal
// to the group can never reach an unrelated group that took the number over.
// When the program has exited, whatever it left running in its group is
// killed before the exit is reported: a child's group lives exactly as long
// as the child.
//
// A SIGINT, SIGTERM, SIGHUP or SIGQUIT that comes while children run is
// passed on to their groups; Stop and the caller decide what follows.
// Linux only for the death of the group with us (elsewhere the group is
// still stopped at every limit and on every signal we see). The kernel tells
// the guard when the thread that started it ends: that thread must wait for
// the child (it does, in every caller today).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  // "NAME=value" entries set for this child, over any of ours of that name.
  std::vector<std::string> env;
  // Names of our variables the child does not get.
  std::vector<std::string> withheld;
  std::string dir;  // the working directory; empty: ours
  // Empty: output into a pipe that the wait collects (output()); else the
  // file that standard output and standard error are appended to (created
  // 0644 when missing).
  std::string output_file;
};

// How long a group that was sent SIGTERM gets before SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the program and returns once it runs (its exec succeeded).
  // "start <argv[0]>: <reason>" when it cannot start.
  static Result<std::unique_ptr<ChildProcess>> Start(const ProcessSpec& wanted);

  // A group still running is stopped (Stop).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the program exits, `until` passes or one of the forwarded
  // signals reaches us, collecting output meanwhile. True once it exited
  // (and everything it left in its group was killed): status() holds how.
  // May be called again after it returned false.
  bool WaitUntil(Clock::time_point until);

  // Ends the group: SIGTERM (and SIGCONT, so a stopped member sees it),
  // unless a forwarded signal already went to it, up to `grace` for the
  // program to exit, then SIGKILL for whatever is left. Collects the
  // output that is already there.
  void Stop(std::chrono::milliseconds grace = kStopGrace);

  bool exited() const { return reaped_; }
  // The wait status (WIFEXITED, WEXITSTATUS, ...), once exited.
  int status() const { return status_; }
  // "" for exit 0, else "exit status 2", "signal: Killed", or what the wait
  // itself failed with.
  std::string Describe() const;
  // The signal passed on to the group (0 when none came).
  int interruption() const;
  // Puts our previous handling of signals back and delivers the signal
  // that came, if any, to ourselves as if it came now: by default that ends
  // this process. Once stopped, the child no longer needs the forwarding.
  void RedeliverInterruption();

  // The process group's id, which is also the pid we wait for.
  pid_t group() const { return pid_; }
  std::string& output() { return output_; }

 private:
  ChildProcess() = default;
  bool Reap(bool block);
  void ReadOutput();

  pid_t pid_ = -1;
  int out_fd_ = -1;   // read end of the output pipe, or -1
  int exit_fd_ = -1;  // a pidfd, readable when the guard exits, or -1
  bool eof_ = false;
  bool reaped_ = false;
  bool signalled_ = false;  // SIGTERM or a forwarded signal already went to the group
  int status_ = 0;
  int wait_errno_ = 0;
  int slot_ = -1;  // the forwarding slot of this group
  std::string output_;
  std::string program_;
};
