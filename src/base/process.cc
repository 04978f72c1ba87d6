#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/fd.h"

extern char** environ;

namespace {

using Clock = ChildProcess::Clock;

// --- forwarding of the signals that end us ---------------------------------

// The signals that end this process while children run: their groups get
// them too. Up to kSlots children may run at once; each has a slot that
// holds its group (0 while it is being started).
constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSlots = 8;
volatile sig_atomic_t g_groups[kSlots] = {};
volatile sig_atomic_t g_forwarded = 0;
bool g_slot_used[kSlots] = {};
int g_slots_used = 0;
struct sigaction g_saved[std::size(kForwardedSignals)] {};
bool g_installed[std::size(kForwardedSignals)] = {};

void ForwardToChildren(int sig) {
  g_forwarded = sig;
  for (int i = 0; i < kSlots; ++i) {
    if (g_groups[i] > 0) ::kill(-static_cast<pid_t>(g_groups[i]), sig);
  }
}

// Takes a slot; the first one in use installs the forwarding. A signal that
// was ignored stays ignored. -1 when every slot is taken: that child's group
// then only ends at its limit or with us.
int TakeSlot() {
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i) {
    if (!g_slot_used[i]) slot = i;
  }
  if (slot < 0) return -1;
  g_slot_used[slot] = true;
  g_groups[slot] = 0;
  if (g_slots_used++ == 0) {
    g_forwarded = 0;
    for (size_t i = 0; i < std::size(kForwardedSignals); ++i) {
      struct sigaction old {};
      if (::sigaction(kForwardedSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction forward {};
      forward.sa_handler = ForwardToChildren;
      sigemptyset(&forward.sa_mask);
      g_installed[i] = ::sigaction(kForwardedSignals[i], &forward, &g_saved[i]) == 0;
    }
  }
  return slot;
}

// Gives the slot back; the last one puts the previous handling back.
void ReleaseSlot(int slot) {
  if (slot < 0 || !g_slot_used[slot]) return;
  g_groups[slot] = 0;
  g_slot_used[slot] = false;
  if (--g_slots_used > 0) return;
  for (size_t i = 0; i < std::size(kForwardedSignals); ++i) {
    if (g_installed[i]) ::sigaction(kForwardedSignals[i], &g_saved[i], nullptr);
    g_installed[i] = false;
  }
}

// --- the guard and the program, between fork and exec ----------------------

#ifdef __linux__
// What the kernel sends the guard when we die. Any signal would do: the
// guard takes one for our death only when its parent has changed.
constexpr int kParentGone = SIGUSR1;
#endif

// Where the guard keeps the two descriptors the program needs.
constexpr int kReportFd = STDERR_FILENO + 1;
constexpr int kOutFd = STDERR_FILENO + 2;

struct ChildSetup {
  pid_t parent;
  int out, report;  // the write ends of the output (or the output file) and the report pipe
  char* const* argv;
  char* const* envp;
  const char* dir;  // the working directory, or null to keep ours
};

[[noreturn]] void Fail(int report, int err) {
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

void CloseFrom(int first) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  ::closefrom(first);
#else
  for (long fd = first, max = ::sysconf(_SC_OPEN_MAX); fd < max && fd < 65536; ++fd) ::close(fd);
#endif
}

// The program, in a vfork child of the guard: killed when the guard dies,
// default signal handling with nothing blocked, the output where the guard
// put it, nothing open but that and the close-on-exec report pipe. It runs
// in the guard's memory until it execs, so it only makes system calls.
[[noreturn]] void RunProgram(const ChildSetup& setup, pid_t guard) {
#ifdef __linux__
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) Fail(kReportFd, errno);
  if (::getppid() != guard) ::_exit(127);
#else
  (void)guard;
#endif
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // KILL and STOP refuse; fine
  if (::dup2(kOutFd, STDOUT_FILENO) < 0 || ::dup2(kOutFd, STDERR_FILENO) < 0) Fail(kReportFd, errno);
  ::close(kOutFd);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) Fail(kReportFd, errno);
  if (setup.dir != nullptr && ::chdir(setup.dir) != 0) Fail(kReportFd, errno);
  ::execvpe(setup.argv[0], setup.argv, setup.envp);
  Fail(kReportFd, errno);
}

// The guard passes the program's end on as its own.
[[noreturn]] void EndLike(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    struct rlimit no_core {};  // a copy of our memory is no core anyone wants
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(127);
}

// The guard, in a fork of ours with every signal blocked. It runs none of
// our code and holds none of our descriptors (a lock held through one would
// otherwise outlive us here): only system calls until it ends.
[[noreturn]] void RunGuard(const ChildSetup& setup) {
  // Our two descriptors out of the way of the standard streams and of the
  // places they go, then /dev/null on the standard streams.
  int report = ::fcntl(setup.report, F_DUPFD_CLOEXEC, kOutFd + 1);
  if (report < 0) ::_exit(127);
  int out = ::fcntl(setup.out, F_DUPFD_CLOEXEC, kOutFd + 1);
  if (out < 0) Fail(report, errno);
  if (::setpgid(0, 0) != 0) Fail(report, errno);
#ifdef __linux__
  if (::prctl(PR_SET_PDEATHSIG, kParentGone) != 0) Fail(report, errno);
  if (::getppid() != setup.parent) ::_exit(127);  // we died before the request was in place
#endif
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) Fail(report, errno);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::dup2(null_fd, fd) < 0) Fail(report, errno);
  }
  if (::dup3(report, kReportFd, O_CLOEXEC) < 0) Fail(report, errno);
  if (::dup3(out, kOutFd, O_CLOEXEC) < 0) Fail(kReportFd, errno);
  CloseFrom(kOutFd + 1);

  // The exit of the program and our death are waited for as signals:
  // blocked, they stay pending until taken, whenever they come.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);  // not ignored, or the kernel would reap the program for us
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
#ifdef __linux__
  ::sigaction(kParentGone, &dfl, nullptr);
  sigaddset(&wanted, kParentGone);
#endif

  const pid_t guard = ::getpid();
  const pid_t program = ::vfork();
  if (program == 0) RunProgram(setup, guard);
  if (program < 0) Fail(kReportFd, errno);
  // vfork returns once the program has exec'd or given up.
  ::close(kReportFd);
  ::close(kOutFd);

  while (true) {
    if (::getppid() != setup.parent) ::kill(0, SIGKILL);  // the whole group, ourselves included
    int status = 0;
    pid_t got = ::waitpid(program, &status, WNOHANG);
    if (got == program) EndLike(status);
    if (got < 0 && errno != EINTR) ::_exit(127);
    ::sigwaitinfo(&wanted, nullptr);
  }
}

// Starts the guard, or returns -1 with errno. Every signal stays blocked
// from before the guard exists until we go on, so that none of our
// handlers runs in it.
pid_t StartGuard(const ChildSetup& setup) {
  sigset_t all, saved;
  sigfillset(&all);
  if (::sigprocmask(SIG_SETMASK, &all, &saved) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) RunGuard(setup);
  int err = errno;
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return pid;
}

// --- the parent's side ------------------------------------------------------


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

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool Withheld(std::string_view entry, const ProcessSpec& wanted) {
  std::string_view name = NameOf(entry);
  if (entry.size() == name.size()) return false;  // no "=": not a variable
  auto named = [name](const std::string& other) { return NameOf(other) == name; };
  return std::any_of(wanted.withheld.begin(), wanted.withheld.end(), named) ||
         std::any_of(wanted.env.begin(), wanted.env.end(), named);
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessSpec& wanted) {
  if (wanted.argv.empty()) return Fail(NewError("start: no program named"));
  const std::string& program = wanted.argv[0];
  auto failure = [&program](int err) { return Fail(NewError("start " + program + ": " + std::strerror(err))); };

  std::vector<std::string> argv = wanted.argv, added = wanted.env;
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!Withheld(*e, wanted)) envp.push_back(*e);
  }
  for (auto& e : added) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(NewError(std::string("create pipe: ") + std::strerror(errno)));
  Fd report_read(fds[0]), report_write(fds[1]);
  Fd out_read, out_write;
  if (wanted.output_file.empty()) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(NewError(std::string("create pipe: ") + std::strerror(errno)));
    out_read.Reset(fds[0]);
    out_write.Reset(fds[1]);
  } else {
    out_write.Reset(::open(wanted.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (out_write.get() < 0) {
      return Fail(NewError("start " + program + ": open " + wanted.output_file + ": " + std::strerror(errno)));
    }
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->program_ = program;
  // Forwarding is in place before the guard exists, so that no signal
  // falls between the two; it learns the group once there is one.
  child->slot_ = TakeSlot();
  const pid_t pid = StartGuard({::getpid(), out_write.get(), report_write.get(), argp.data(), envp.data(),
                                wanted.dir.empty() ? nullptr : wanted.dir.c_str()});
  if (pid < 0) return failure(errno);
  child->pid_ = pid;
  ::setpgid(pid, pid);  // the guard does the same; whichever comes first, the group exists from here on
  if (child->slot_ >= 0) g_groups[child->slot_] = pid;
  if (g_forwarded != 0) {
    ::kill(-pid, g_forwarded);
    child->signalled_ = true;
  }
  out_write.Close();
  report_write.Close();

  // The report pipe closes when the program's exec succeeds; an errno comes
  // through it when not.
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    child->Stop();
    child->RedeliverInterruption();
    return failure(exec_errno);
  }
  if (out_read.get() >= 0 && ::fcntl(out_read.get(), F_SETFL, ::fcntl(out_read.get(), F_GETFL) | O_NONBLOCK) != 0) {
    int err = errno;
    child->Stop();
    child->RedeliverInterruption();
    return Fail(NewError("read " + program + " output: " + std::strerror(err)));
  }
  child->out_fd_ = out_read.Release();
  child->eof_ = child->out_fd_ < 0;
  child->exit_fd_ = OpenPidFd(pid);
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) Stop();
  ReleaseSlot(slot_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (exit_fd_ >= 0) ::close(exit_fd_);
}

int ChildProcess::interruption() const { return slot_ >= 0 ? static_cast<int>(g_forwarded) : 0; }

void ChildProcess::RedeliverInterruption() {
  const int sig = interruption();
  ReleaseSlot(slot_);
  slot_ = -1;
  if (sig != 0) ::raise(sig);
}

void ChildProcess::ReadOutput() {
  if (out_fd_ >= 0 && !eof_) eof_ = !ReadAvailable(out_fd_, output_);
}

// Once the guard has exited, and while its pid still holds the group's id
// (a zombie until reaped), whatever is left in the group is killed; then
// the guard is reaped. A wait that fails loses the child: waiting longer
// would not help.
bool ChildProcess::Reap(bool block) {
  if (reaped_) return true;
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    wait_errno_ = errno;
    reaped_ = true;
    return true;
  }
  if (info.si_pid != pid_) return false;  // still running
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0) {
    if (errno != EINTR) {
      wait_errno_ = errno;
      break;
    }
  }
  reaped_ = true;
  return true;
}

bool ChildProcess::WaitUntil(Clock::time_point until) {
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (Reap(false)) {
      // What the program wrote is in the pipe; a process it left that keeps
      // the pipe open does not hold up the answer.
      ReadOutput();
      return true;
    }
    if (interruption() != 0) {
      signalled_ = true;
      return false;
    }
    auto now = Clock::now();
    if (now >= until) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
    pollfd fds[2];
    nfds_t count = 0;
    if (!eof_) fds[count++] = {out_fd_, POLLIN, 0};
    if (exit_fd_ >= 0) fds[count++] = {exit_fd_, POLLIN, 0};
    // Without the exit descriptor: woken by output or its end, and after
    // the output has ended, pauses that grow from 1 to 20 ms.
    std::chrono::milliseconds wait = left;
    if (exit_fd_ < 0) {
      wait = std::min(left, eof_ ? pause : std::chrono::milliseconds(200));
      if (eof_) pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    ::poll(fds, count, static_cast<int>(std::min<int64_t>(wait.count(), 1 << 30)));
    ReadOutput();
  }
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (reaped_) return;
  if (!signalled_) ::kill(-pid_, SIGTERM);
  signalled_ = true;
  ::kill(-pid_, SIGCONT);
  for (auto until = Clock::now() + grace; !Reap(false) && Clock::now() < until;) {
    pollfd fds[1] = {{exit_fd_, POLLIN, 0}};
    ::poll(fds, exit_fd_ >= 0 ? 1 : 0, 10);
    ReadOutput();
  }
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    Reap(true);
  }
  ReadOutput();
}

std::string ChildProcess::Describe() const {
  if (wait_errno_ != 0) return "wait for " + program_ + ": " + std::strerror(wait_errno_);
  if (WIFEXITED(status_) && WEXITSTATUS(status_) != 0) return "exit status " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) return std::string("signal: ") + strsignal(WTERMSIG(status_));
  return "";
}
