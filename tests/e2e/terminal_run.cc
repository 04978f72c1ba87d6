/*
 * Starts a program as the leader of its own session on a new pseudo-terminal and collects what it
 * writes there. The one-shot run and the interactive session share StartOnTerminal, which forks,
 * and ExecOnTerminal, which wires the descriptors in the child. The parent keeps just the master
 * end, so reading fails once the child side has closed the terminal. The one-shot run drains the
 * master up to that point and then reaps, while a session reads only during WaitFor.
 */
#include "terminal_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine.h"

namespace e2e {
namespace {

// Drops '\r' only directly before '\n': "a\r\nb\rc" becomes "a\nb\rc", so the lone '\r' of a
// redrawn status line survives for the tests.
std::string Unwrap(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

std::vector<std::string> TerminalEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> all = {"TERM=xterm-256color", "NO_COLOR"};
  all.insert(all.end(), changes.begin(), changes.end());
  return LocatedEnvironment(ChildEnvironment(all));
}

// In the child: make the terminal the controlling one, put it on the chosen
// descriptors, and exec.
[[noreturn]] void ExecOnTerminal(int slave, OnTerminal streams, const std::string& other_path,
                                 const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::string& cwd) {
  // A session leader without a terminal is what TIOCSCTTY needs, so this comes first. It also
  // makes the pid the process group id, which kill(-pid) relies on.
  setsid();
  ioctl(slave, TIOCSCTTY, 0);
  struct termios tio;
  if (tcgetattr(slave, &tio) == 0) {
    tio.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    tcsetattr(slave, TCSANOW, &tio);
  }
  // Stays -1 without a path; that happens with OnTerminal::Both, where neither dup2 below uses it.
  int other = other_path.empty() ? -1 : open(other_path.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0644);
  dup2(slave, 0);
  dup2(streams == OnTerminal::StderrOnly ? other : slave, 1);
  dup2(streams == OnTerminal::StdoutOnly ? other : slave, 2);
  // A descriptor of 2 or less is itself a standard stream by now and must stay open.
  if (slave > 2) close(slave);
  if (other > 2) close(other);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The lookup of a bare name such as "zsh" uses the PATH of this process, not the one in envp.
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

pid_t StartOnTerminal(int* master, OnTerminal streams, const std::string& other_path,
                      const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& cwd) {
  int slave = -1;
  struct winsize size = {40, 120, 0, 0};
  if (openpty(master, &slave, nullptr, nullptr, &size) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(*master);
    ExecOnTerminal(slave, streams, other_path, argv, env, cwd);
  }
  // While the parent held this end, the master would never report the close and the read loop
  // would run to its deadline.
  close(slave);
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal maps as in a shell: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TerminalRun RunInTerminal(const std::string& binary, const std::vector<std::string>& args, OnTerminal streams,
                          const std::vector<std::string>& env, const std::string& cwd) {
  TerminalRun run;
  std::string other_path;
  if (streams != OnTerminal::Both) {
    char tmpl[] = "/tmp/coord-pty-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    other_path = tmpl;
  }
  std::vector<std::string> argv = {binary};
  const std::vector<std::string> located = LocatedArguments(args);
  argv.insert(argv.end(), located.begin(), located.end());
  int master = -1;
  pid_t pid = StartOnTerminal(&master, streams, other_path, argv, TerminalEnvironment(env), cwd);
  if (pid < 0) return run;
  // Read until the terminal closes (EIO once the child and its copies of
  // the terminal are gone), within a minute.
  std::string screen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {master, POLLIN, 0};
    // The 100 ms limit lets the loop check the deadline even when the program is silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      screen.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    closed = true;
  }
  close(master);
  if (!closed) {
    // A hang: the program leads a session of its own, so its group goes.
    kill(-pid, SIGKILL);
    ADD_FAILURE() << "still holding the terminal after a minute, killed: " << CommandLine(binary, args);
  }
  // Reaped after draining, since a child blocked on a full terminal buffer would never exit.
  run.exit_code = Reap(pid);
  run.screen = Unwrap(screen);
  if (!other_path.empty()) {
    std::ifstream in(other_path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    run.other = s.str();
    unlink(other_path.c_str());
  }
  RunResult streams_seen;
  streams_seen.exit_code = run.exit_code;
  streams_seen.err = run.screen + run.other;  // the report is on whichever holds stderr
  FailOnSanitizerReport(streams_seen);
  return run;
}

TerminalSession::TerminalSession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::string& cwd) {
  pid_ = StartOnTerminal(&master_, OnTerminal::Both, "", LocatedArguments(argv), TerminalEnvironment(env), cwd);
}

TerminalSession::~TerminalSession() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Reap(pid_);
  }
  if (master_ >= 0) close(master_);
}

// Repeats after partial writes; on an error other than EINTR the remaining keys are dropped
// without a report.
void TerminalSession::Type(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t n = write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

// Takes at most one chunk of 4096 bytes; a timeout, end or error leaves output_ unchanged.
void TerminalSession::ReadAvailable(std::chrono::milliseconds wait) {
  struct pollfd p = {master_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n > 0) output_.append(buf, static_cast<size_t>(n));
}

// Searches what was read earlier before waiting, so text already in output_ matches at once, even
// from before the last Type.
bool TerminalSession::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ReadAvailable(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace e2e
