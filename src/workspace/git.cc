#include "workspace/git.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/strings.h"

extern char** environ;

namespace workspace {
namespace {

using Clock = std::chrono::steady_clock;

// How long a group that was sent SIGTERM gets before SIGKILL.
constexpr std::chrono::milliseconds kGrace{2000};

// Variables through which a caller's environment could point git at another
// repository, work tree, index or object store than the directory we pass.
constexpr std::string_view kClearedVariables[] = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
};

// Set for every child: git runs outside the terminal's foreground group, so
// a prompt for credentials could never be answered; git fails at once instead.
constexpr std::string_view kNoPrompt = "GIT_TERMINAL_PROMPT=0";

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool IsCleared(std::string_view entry, const std::vector<std::string>& overrides) {
  std::string_view name = NameOf(entry);
  if (entry.size() == name.size()) return false;  // no "=": not a variable git reads
  if (name == NameOf(kNoPrompt)) return true;
  for (std::string_view cleared : kClearedVariables) {
    if (name == cleared) return true;
  }
  for (const auto& o : overrides) {
    if (NameOf(o) == name) return true;
  }
  return false;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// git's subcommand as a person names it: "worktree add", "status",
// "commit-tree". Global options before it ("-c x=y", "--git-dir=...") are
// skipped; the second word counts only for commands made of two.
std::string CommandName(const std::vector<std::string>& args) {
  constexpr std::string_view kTwoWordCommands[] = {"worktree", "stash", "remote", "submodule", "notes", "bisect"};
  size_t i = 0;
  while (i < args.size() && args[i].starts_with('-')) {
    bool takes_value = args[i] == "-c" || args[i] == "-C";
    i += takes_value ? 2 : 1;
  }
  if (i >= args.size()) return "";
  std::string name = args[i];
  bool two_words =
      std::find(std::begin(kTwoWordCommands), std::end(kTwoWordCommands), name) != std::end(kTwoWordCommands);
  if (two_words && i + 1 < args.size() && !args[i + 1].starts_with('-')) name += " " + args[i + 1];
  return name;
}

// The signals that end this process while a child runs: the child's group
// gets them too, and the process ends only once the group is gone.
constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t g_child_group = 0;
volatile sig_atomic_t g_forwarded = 0;

void ForwardToChild(int sig) {
  g_forwarded = sig;
  if (g_child_group > 0) ::kill(-g_child_group, sig);
}

// Installs the forwarding for the life of one child and puts back what was
// there before. A signal that was ignored stays ignored.
class SignalForwarding {
 public:
  explicit SignalForwarding(pid_t group) {
    g_forwarded = 0;
    g_child_group = group;
    for (size_t i = 0; i < std::size(kForwardedSignals); ++i) {
      struct sigaction old {};
      if (::sigaction(kForwardedSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction forward {};
      forward.sa_handler = ForwardToChild;
      sigemptyset(&forward.sa_mask);
      if (::sigaction(kForwardedSignals[i], &forward, &saved_[i]) == 0) installed_[i] = true;
    }
  }
  ~SignalForwarding() {
    Restore();
    g_child_group = 0;
  }
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;

  int forwarded() const { return g_forwarded; }

  // Puts the previous handling back and delivers the signal that came
  // meanwhile to ourselves, as if it had come now: by default that ends the
  // process.
  void RestoreAndRedeliver() {
    int sig = g_forwarded;
    Restore();
    if (sig != 0) ::raise(sig);
  }

 private:
  void Restore() {
    for (size_t i = 0; i < std::size(kForwardedSignals); ++i) {
      if (installed_[i]) ::sigaction(kForwardedSignals[i], &saved_[i], nullptr);
      installed_[i] = false;
    }
  }
  struct sigaction saved_[std::size(kForwardedSignals)]{};
  bool installed_[std::size(kForwardedSignals)] = {};
};

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(NewError(std::string("create pipe: ") + std::strerror(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// A pipe that holds `input` whole, its write end closed. The pipe is made
// large enough first; an input beyond what the kernel allows one pipe is an
// error.
Result<Pipe> FilledPipe(const std::string& input) {
  TRY_ASSIGN(auto pipe, MakePipe());
  if (input.size() > 65536 && ::fcntl(pipe.write.get(), F_SETPIPE_SZ, static_cast<int>(input.size())) < 0)
    return Fail(NewError("input of " + std::to_string(input.size()) + " bytes does not fit a pipe"));
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(pipe.write.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(NewError(std::string("write input: ") + std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  pipe.write.Close();
  return pipe;
}

// What the child needs between its start and its exec, prepared before.
struct ChildSetup {
  pid_t parent;
  int out, report;  // the write ends of the output and report pipes
  char* const* argv;
  char* const* envp;
  const char* dir;  // the working directory, or null to keep ours
  int in = -1;      // the read end of the input pipe, or -1 for /dev/null
};

// In the child, between vfork and exec: its own process group, death with
// the parent, default signal handling with nothing blocked, /dev/null and
// the output pipe as its standard streams, no other descriptor but the
// close-on-exec one that reports a failed exec. The child runs in our memory
// until it execs, so it only makes system calls and writes its own locals;
// any failure is reported through the report pipe as an errno value.
[[noreturn]] void RunChild(const ChildSetup& setup) {
  int report = setup.report, out = setup.out;
  auto fail = [&report](int err) {
    ssize_t ignored = ::write(report, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  // Our two pipe ends must not sit where the standard streams go.
  if (report <= STDERR_FILENO && (report = ::fcntl(report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0) ::_exit(127);
  if (out <= STDERR_FILENO && (out = ::fcntl(out, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0) fail(errno);
  int in = setup.in;
  if (in >= 0 && in <= STDERR_FILENO && (in = ::fcntl(in, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0) fail(errno);
  if (::setpgid(0, 0) != 0) fail(errno);
#ifdef __linux__
  // Killed with the parent: a leader killed outright must not leave a git
  // working on without the repository lock. The parent may have died
  // before the request was in place.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != setup.parent) ::_exit(127);
#endif
  // Every signal is blocked until the exec (StartChild), so none of our
  // handlers runs here; the program starts with the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // KILL and STOP refuse; fine

  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) fail(errno);
  if (::dup2(in >= 0 ? in : null_fd, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) {
    fail(errno);
  }
  // The report pipe moves to 3, close-on-exec; everything above it closes,
  // also descriptors a library opened without close-on-exec.
  constexpr int kReportFd = STDERR_FILENO + 1;
  if (report != kReportFd) {
    if (::dup3(report, kReportFd, O_CLOEXEC) < 0) fail(errno);
    report = kReportFd;
  } else if (::fcntl(report, F_SETFD, FD_CLOEXEC) != 0) {
    fail(errno);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  ::closefrom(kReportFd + 1);
#else
  for (long fd = kReportFd + 1, max = ::sysconf(_SC_OPEN_MAX); fd < max && fd < 65536; ++fd) ::close(fd);
#endif
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(errno);
  if (setup.dir != nullptr && ::chdir(setup.dir) != 0) fail(errno);
  ::execvpe(setup.argv[0], setup.argv, setup.envp);
  fail(errno);
  ::_exit(127);  // not reached
}

// Starts the child, or returns -1 with errno. vfork rather than fork: the
// child borrows our memory until its exec instead of copying our page tables,
// which makes starting git as quick as posix_spawn does (posix_spawn itself
// cannot ask for the parent-death signal). Every signal stays blocked from
// before the child exists until it has exec'd and we go on.
pid_t StartChild(const ChildSetup& setup) {
  sigset_t all, saved;
  sigfillset(&all);
  if (::sigprocmask(SIG_SETMASK, &all, &saved) != 0) return -1;
  pid_t pid = ::vfork();
  if (pid == 0) RunChild(setup);
  int err = errno;
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return pid;
}

enum class Ending { Exited, TimedOut, Signalled };

struct ChildRun {
  std::string output;
  std::string run_error;  // empty when git ran and exited 0
  Ending ending = Ending::Exited;
};

// Reads what is in the pipe now, without waiting; false at end of file.
bool ReadAvailable(int fd, std::string& out) {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of file (a read error ends it too; the exit status decides)
  }
}

// Reaps the child if it has exited; true then, with its status, or with the
// errno of a wait that failed (the child is lost to us then: waiting longer
// would not help).
bool Reaped(pid_t pid, int& status, int& wait_errno) {
  while (true) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      wait_errno = errno;
      return true;
    }
    return false;  // still running
  }
}

void Pause(std::chrono::milliseconds ms) { ::poll(nullptr, 0, static_cast<int>(ms.count())); }

// A descriptor that becomes readable when the process exits, or -1 where
// the kernel has none (before Linux 5.3, other systems).
int OpenPidFd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Ends the child's group: SIGTERM (and SIGCONT, so that a stopped member
// sees it) unless `terminated` already, up to the grace for the child to
// exit, then SIGKILL for whatever is left of the group. Returns the child's
// status.
int EndGroup(pid_t pid, bool already_signalled) {
  if (!already_signalled) ::kill(-pid, SIGTERM);
  ::kill(-pid, SIGCONT);
  int status = 0, wait_errno = 0;
  bool reaped = false;
  for (auto until = Clock::now() + kGrace; !(reaped = Reaped(pid, status, wait_errno)) && Clock::now() < until;) {
    Pause(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  while (!reaped) {
    pid_t got = ::waitpid(pid, &status, 0);
    reaped = got == pid || (got < 0 && errno != EINTR);
  }
  return status;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "";
}

ChildRun SpawnAndCollect(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
                         std::chrono::seconds limit, const std::string* dir = nullptr,
                         const std::string* input = nullptr) {
  ChildRun run;
  // The input is in the pipe before the child starts, and the pipe's write
  // end closed: the child reads it to its end, and nothing of ours waits on
  // the child reading.
  std::optional<Pipe> in;
  if (input != nullptr) {
    auto made = FilledPipe(*input);
    if (!made) {
      run.run_error = made.error().message;
      return run;
    }
    in = std::move(*made);
  }
  auto out = MakePipe();
  if (!out) {
    run.run_error = out.error().message;
    return run;
  }
  auto report = MakePipe();
  if (!report) {
    run.run_error = report.error().message;
    return run;
  }

  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> added(extra_env.begin(), extra_env.end());
  added.emplace_back(kNoPrompt);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!IsCleared(*e, added)) envp.push_back(*e);
  }
  for (auto& e : added) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Forwarding is in place before the child exists, so that no signal falls
  // between the two; it learns the group once there is one.
  SignalForwarding forwarding(0);
  const pid_t pid = StartChild({::getpid(), out->write.get(), report->write.get(), argp.data(), envp.data(),
                                 dir != nullptr ? dir->c_str() : nullptr, in ? in->read.get() : -1});
  if (in) in->read.Close();
  if (pid < 0) {
    run.run_error = "start " + argv[0] + ": " + std::strerror(errno);
    return run;
  }

  // vfork returns once the child has exec'd or given up: its group exists.
  g_child_group = pid;
  if (forwarding.forwarded() != 0) ::kill(-pid, forwarding.forwarded());
  out->write.Close();
  report->write.Close();

  // The report pipe closes when exec succeeds; an errno comes through it when not.
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    EndGroup(pid, false);
    forwarding.RestoreAndRedeliver();
    run.run_error = "start " + argv[0] + ": " + std::strerror(exec_errno);
    return run;
  }

  const int out_fd = out->read.get();
  if (::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK) != 0) {
    EndGroup(pid, false);
    forwarding.RestoreAndRedeliver();
    run.run_error = "read " + argv[0] + " output: " + std::strerror(errno);
    return run;
  }

  // Where the kernel offers it, a descriptor that becomes readable when the
  // child exits: the wait then sleeps until output, the exit or the deadline,
  // whichever comes first. Without it, the exit is looked for after short
  // pauses.
  Fd exit_fd(OpenPidFd(pid));
  const auto deadline = Clock::now() + limit;
  bool eof = false;
  int status = 0, wait_errno = 0;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (forwarding.forwarded() != 0) {
      status = EndGroup(pid, true);
      run.ending = Ending::Signalled;
      break;
    }
    if (Reaped(pid, status, wait_errno)) {
      // What git wrote is in the pipe; a descendant that keeps the pipe open
      // (a hook's background process) does not hold up the answer.
      if (!eof) ReadAvailable(out_fd, run.output);
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      status = EndGroup(pid, false);
      run.ending = Ending::TimedOut;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    pollfd fds[2];
    nfds_t count = 0;
    if (!eof) fds[count++] = {out_fd, POLLIN, 0};
    if (exit_fd.get() >= 0) fds[count++] = {exit_fd.get(), POLLIN, 0};
    // Without the exit descriptor: woken by output or its end, and after
    // the output has ended, pauses that grow from 1 to 20 ms.
    std::chrono::milliseconds wait = left;
    if (exit_fd.get() < 0) {
      wait = std::min(left, eof ? pause : std::chrono::milliseconds(200));
      if (eof) pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    ::poll(fds, count, static_cast<int>(std::min<int64_t>(wait.count(), 1 << 30)));
    if (!eof) eof = !ReadAvailable(out_fd, run.output);
  }

  if (run.ending == Ending::Signalled) {
    forwarding.RestoreAndRedeliver();
    run.run_error = "interrupted";
    return run;
  }
  if (run.ending == Ending::TimedOut) {
    run.run_error = "timed out";
    return run;
  }
  run.run_error = wait_errno != 0 ? "wait for " + argv[0] + ": " + std::strerror(wait_errno) : DescribeStatus(status);
  return run;
}

}  // namespace

Result<std::chrono::seconds> GitTimeLimit() {
  const char* value = std::getenv(kGitTimeoutEnv);
  if (value == nullptr || *value == '\0') return kDefaultGitTimeout;
  std::string_view text = TrimSpace(value);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 1000000000) {
    return Fail(KindError(
        ErrorKind::InvalidInput,
        std::string(kGitTimeoutEnv) + " must be a whole number of seconds from 1 to 1000000000, not " + Quote(value)));
  }
  return std::chrono::seconds(seconds);
}

Result<std::string> RunGit(const std::string& dir, const std::vector<std::string>& args, const GitOptions& options) {
  TRY_ASSIGN(auto limit, GitTimeLimit());
  std::vector<std::string> argv{"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildRun run = SpawnAndCollect(std::move(argv), options.env, limit);
  if (run.ending == Ending::TimedOut) {
    return Fail(NewError("git " + CommandName(args) + " timed out after " + std::to_string(limit.count()) + " s"));
  }
  if (run.run_error.empty()) return std::move(run.output);
  std::string message(TrimSpace(run.output));
  if (message.empty() || run.ending == Ending::Signalled) message = run.run_error;
  return Fail(NewError("git " + JoinArgs(args) + ": " + message));
}

namespace {

Result<ShellRun> RunShell(const std::string& dir, const std::string& command, std::chrono::seconds limit,
                          const std::string* input) {
  ChildRun run = SpawnAndCollect({"sh", "-c", command}, {}, limit, &dir, input);
  if (run.ending == Ending::Signalled) return Fail(NewError("sh -c " + Quote(command) + ": interrupted"));
  if (run.ending == Ending::Exited && run.run_error.starts_with("start ")) {
    return Fail(NewError("sh -c " + Quote(command) + ": " + run.run_error));
  }
  ShellRun out;
  out.output = std::move(run.output);
  if (run.ending == Ending::TimedOut) {
    out.failure = "timed out after " + std::to_string(limit.count()) + " s";
  } else {
    out.failure = std::move(run.run_error);
  }
  return out;
}

}  // namespace

Result<ShellRun> RunShellCommand(const std::string& dir, const std::string& command) {
  TRY_ASSIGN(auto limit, GitTimeLimit());
  return RunShell(dir, command, limit, nullptr);
}

Result<ShellRun> RunShellCommandWithInput(const std::string& dir, const std::string& command, const std::string& input,
                                          std::chrono::seconds limit) {
  return RunShell(dir, command, limit, &input);
}

}  // namespace workspace
