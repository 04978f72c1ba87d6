#include "workspace/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

extern char** environ;

namespace workspace {
namespace {

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The runner's environment without what would redirect the agent's git
// (the worktree is its repository) and without the names `extra` sets, then
// `extra`.
std::vector<std::string> AgentEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = NameOf(entry);
    if (name == "GIT_DIR" || name == "GIT_WORK_TREE" || name == "GIT_INDEX_FILE") continue;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || NameOf(x) == name;
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes a line to the log from a forked child (no allocation).
void Say(int fd, const char* what, int err) {
  const char* text = ::strerror(err);
  (void)!::write(fd, "inbox work: ", 12);
  (void)!::write(fd, what, ::strlen(what));
  (void)!::write(fd, ": ", 2);
  (void)!::write(fd, text, ::strlen(text));
  (void)!::write(fd, "\n", 1);
}

// The shell, in the keeper's group: default signal handling, nothing
// blocked, /dev/null in, the log out, no descriptor of ours.
[[noreturn]] void ExecShell(const char* dir, int log_fd, char* const argv[], char* const envp[]) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) {
    Say(log_fd, "redirect", errno);
    ::_exit(127);
  }
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  if (::chdir(dir) != 0) {
    Say(2, "enter the working directory", errno);
    ::_exit(127);
  }
  ::execve("/bin/sh", argv, envp);
  Say(2, "start /bin/sh", errno);
  ::_exit(127);
}

// The keeper: leads the group, starts the shell, and ends the group when
// the shell ends (after reporting its status) or when the runner goes.
[[noreturn]] void RunKeeper(const char* dir, int log_fd, int lifeline, int status_fd, char* const argv[],
                            char* const envp[]) {
  // None of the runner's descriptors (its database among them) stays open here.
  for (int fd = 3; fd < 4096; ++fd)
    if (fd != log_fd && fd != lifeline && fd != status_fd) ::close(fd);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC);
  pid_t shell = ::fork();
  if (shell == 0) ExecShell(dir, log_fd, argv, envp);
  if (shell < 0 || sfd < 0) {
    Say(log_fd, "start the agent", errno);
    ::kill(0, SIGKILL);
  }
  for (;;) {
    struct pollfd fds[2] = {{lifeline, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // The lifeline never carries data: readable means the runner is gone.
    if (fds[0].revents) break;
    if (fds[1].revents) {
      struct signalfd_siginfo info;
      (void)!::read(sfd, &info, sizeof info);
    }
    int status = 0;
    if (::waitpid(shell, &status, WNOHANG) == shell) {
      (void)!::write(status_fd, &status, sizeof status);
      // What the shell left behind gets a moment to take its SIGTERM.
      ::kill(0, SIGTERM);
      struct timespec pause {0, 100'000'000};
      ::nanosleep(&pause, nullptr);
      break;
    }
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}

}  // namespace

Result<AgentProcess> AgentProcess::Start(const AgentCommand& command) {
  // Everything the children need is made before the fork.
  std::vector<std::string> env = AgentEnvironment(command.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "sh", dash_c = "-c", text = command.command;
  char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};

  int log_fd = ::open(command.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd < 0) return Fail(NewError("open log " + command.log_path + ": " + std::strerror(errno)));
  int lifeline[2], status[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) {
    ::close(log_fd);
    return Fail(NewError(std::string("make lifeline pipe: ") + std::strerror(errno)));
  }
  if (::pipe2(status, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(log_fd);
    ::close(lifeline[0]);
    ::close(lifeline[1]);
    return Fail(NewError(std::string("make status pipe: ") + std::strerror(errno)));
  }
  pid_t keeper = ::fork();
  if (keeper == 0) {
    ::setpgid(0, 0);
    ::close(lifeline[1]);
    ::close(status[0]);
    RunKeeper(command.dir.c_str(), log_fd, lifeline[0], status[1], argv, envp.data());
  }
  const int fork_errno = errno;
  ::close(log_fd);
  ::close(lifeline[0]);
  ::close(status[1]);
  if (keeper < 0) {
    ::close(lifeline[1]);
    ::close(status[0]);
    return Fail(NewError(std::string("start the agent: ") + std::strerror(fork_errno)));
  }
  // Set from both sides, so that a signal to the group reaches it from the start.
  ::setpgid(keeper, keeper);
  return AgentProcess(keeper, lifeline[1], status[0]);
}

AgentProcess::AgentProcess(AgentProcess&& other) noexcept
    : keeper_(std::exchange(other.keeper_, -1)),
      lifeline_(std::exchange(other.lifeline_, -1)),
      status_(std::exchange(other.status_, -1)),
      ended_(other.ended_) {}

AgentProcess::~AgentProcess() {
  if (keeper_ > 0 && !ended_) {
    Kill();
    int status = 0;
    while (::waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(lifeline_);
  CloseFd(status_);
}

std::optional<int> AgentProcess::Reap() {
  if (ended_ || keeper_ <= 0) return ended_;
  int keeper_status = 0;
  pid_t got = ::waitpid(keeper_, &keeper_status, WNOHANG);
  if (got != keeper_) return std::nullopt;
  int shell_status = 0;
  if (::read(status_, &shell_status, sizeof shell_status) == static_cast<ssize_t>(sizeof shell_status)) {
    ended_ = shell_status;
  } else {
    ended_ = WIFSIGNALED(keeper_status) ? keeper_status : (SIGKILL & 0x7f);
  }
  return ended_;
}

void AgentProcess::Terminate() {
  if (keeper_ > 0 && !ended_) ::kill(-keeper_, SIGTERM);
}

void AgentProcess::Kill() {
  if (keeper_ > 0 && !ended_) ::kill(-keeper_, SIGKILL);
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* abbrev = ::sigabbrev_np(WTERMSIG(status));
    return "killed by " + (abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(WTERMSIG(status)));
  }
  return "ended with status " + std::to_string(status);
}

}  // namespace workspace
