/*
 * Waits for the next moment worth reading: a timer, a change notification or a deadline. Context
 * carries the deadline, and ChangeWatch reduces inotify events, or what a supplied source reports,
 * to one level of Seen. Poller::Wait sleeps until the nearest due time or a notification, then
 * asks the optional probe whether the change can be seen yet. Notifications only shorten the wait,
 * so losing the watch leaves the timer working.
 */
#include "base/poll.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>
#include <utility>

Context Context::WithTimeout(std::chrono::steady_clock::duration timeout) const {
  Context c = *this;
  auto d = std::chrono::steady_clock::now() + timeout;
  // A timeout can only bring the deadline nearer: with 5 seconds left, asking for 10 keeps the 5.
  if (!c.deadline || d < *c.deadline) c.deadline = d;
  return c;
}

Context Context::Within(const std::optional<std::chrono::milliseconds>& timeout) const {
  return timeout ? WithTimeout(*timeout) : *this;
}

bool Context::Done() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }

Error Context::Err() const { return NewError("context deadline exceeded"); }

bool IsDeadlineExceeded(const Context& ctx) { return ctx.Done(); }

Status WaitForNextPoll(const Context& ctx, std::chrono::milliseconds interval) {
  auto wake = std::chrono::steady_clock::now() + interval;
  // When the deadline comes no later than the next poll, this sleeps just to the deadline and
  // fails, so no poll is started past it.
  if (ctx.deadline && *ctx.deadline <= wake) {
    std::this_thread::sleep_until(*ctx.deadline);
    return Fail(ctx.Err());
  }
  std::this_thread::sleep_until(wake);
  return {};
}

// --- ChangeWatch -------------------------------------------------------------

namespace {

constexpr uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE;
// IN_MOVED_TO catches a file renamed into place, which raises no IN_CREATE. IN_ONLYDIR makes
// adding the watch fail when the path is not a directory.
constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

ChangeWatch::ChangeWatch(const std::string& path) : path_(path) {
  const size_t slash = path.rfind('/');
  // "db" gives "." and "db", "/db" gives "/" and "db", "a/db" gives "a" and "db". A trailing slash
  // leaves the name empty and the watch inactive.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name_.empty()) return;
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  // The directory first: a file created after this point is seen either by
  // its own watch below or by the directory's.
  dir_wd_ = inotify_add_watch(fd_, dir.c_str(), kDirEvents);
  if (dir_wd_ < 0) {
    Close();
    return;
  }
  WatchFile();
}

// The descriptor stays the source's own: Close leaves it open while source_ is set. Without a
// source the watch is inactive.
ChangeWatch::ChangeWatch(int fd, Source drain) : fd_(fd), source_(std::move(drain)) {
  if (!source_) fd_ = -1;
}

// The moved-from object is left with -1 and no source, so its destructor cannot close the
// descriptor a second time.
ChangeWatch::ChangeWatch(ChangeWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_wd_(std::exchange(other.dir_wd_, -1)),
      file_wd_(std::exchange(other.file_wd_, -1)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      source_(std::exchange(other.source_, nullptr)) {}

ChangeWatch& ChangeWatch::operator=(ChangeWatch&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    dir_wd_ = std::exchange(other.dir_wd_, -1);
    file_wd_ = std::exchange(other.file_wd_, -1);
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

ChangeWatch::~ChangeWatch() { Close(); }

void ChangeWatch::Close() {
  if (fd_ >= 0 && !source_) close(fd_);
  fd_ = dir_wd_ = file_wd_ = -1;
  source_ = nullptr;
}

// A missing file is not an error: the directory's watch reports its creation.
void ChangeWatch::WatchFile() {
  if (fd_ < 0) return;
  // A file that replaced the old one is a different inode and gets a new watch number; storing it
  // makes Drain ignore late events of the old file. On failure the previous number is kept.
  const int wd = inotify_add_watch(fd_, path_.c_str(), kFileEvents);
  if (wd >= 0) file_wd_ = wd;
}

ChangeWatch::Seen ChangeWatch::Drain() {
  if (fd_ < 0) return Seen::Nothing;
  if (source_) return source_();
  Seen seen = Seen::Nothing;
  // Keeps the strongest report of the whole drain, so the order of the Seen values matters.
  auto note = [&](Seen s) {
    if (s > seen) seen = s;
  };
  alignas(inotify_event) std::array<char, 4096> buf;
  while (true) {
    const ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more pending
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buf.data() + at, sizeof(event));
      const char* name = buf.data() + at + sizeof(inotify_event);
      // Records vary in length: a fixed header, then len bytes of name. The name is padded with
      // NULs, so it is compared as a C string below.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        note(Seen::Written);  // lost notifications: assume the worst
      } else if (event.wd == dir_wd_) {
        if (event.len > 0 && name_ == name) {
          WatchFile();
          note(Seen::Written);
        }
      } else if (event.wd == file_wd_) {
        if (event.mask & IN_IGNORED) {
          file_wd_ = -1;  // deleted; the directory reports its re-creation
        } else if (event.mask & IN_MODIFY) {
          note(Seen::Written);
        } else if (event.mask & IN_CLOSE_WRITE) {
          note(Seen::Closed);
        }
      }
    }
  }
  return seen;
}

// --- Poller ------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
// The gaps add up, so after a write the probes fall at about 1, 3, 7, 15, 31, 63 and 127
// milliseconds.
constexpr std::array<std::chrono::milliseconds, 7> kFollowUpGaps = {
    std::chrono::milliseconds(1), std::chrono::milliseconds(2),  std::chrono::milliseconds(4),
    std::chrono::milliseconds(8), std::chrono::milliseconds(16), std::chrono::milliseconds(32),
    std::chrono::milliseconds(64)};

// Milliseconds from now until `until`, rounded up so that a wait never ends
// just short of its time and spins.
int PollTimeoutMs(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
  // 1200 microseconds become 2 milliseconds. The cap on the next line keeps the value inside the
  // int that poll takes.
  auto ms = (us + 999) / 1000;
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

}  // namespace

Poller::Poller(std::chrono::milliseconds interval, ChangeWatch watch, ChangeProbe changed)
    : interval_(interval), watch_(std::move(watch)), changed_(std::move(changed)) {}

// A further write starts the sequence over from the shortest gap.
void Poller::StartFollowUps(Clock::time_point now) {
  follow_up_step_ = 0;
  follow_up_due_ = now + kFollowUpGaps[0];
}

bool Poller::Visible() {
  // Without a probe every call counts as a visible change, and the follow-ups keep running.
  if (!changed_ || changed_()) {
    if (changed_) follow_up_due_.reset();  // seen: nothing more to wait for
    return true;
  }
  return false;
}

void Poller::Discard() {
  // Draining comes before the probe, so a notification that arrives in between stays pending and
  // wakes the next Wait.
  watch_.Drain();
  follow_up_due_.reset();
  if (changed_) changed_();  // what others committed, the caller reads next anyway
}

Result<PollWake> Poller::Wait(const Context& ctx) {
  // The due time outlives a return for a change: with a 1 second interval and a change after 400
  // ms, the next call has the remaining 600 ms, so frequent changes cannot postpone the timed
  // cycle.
  if (!timer_due_) timer_due_ = Clock::now() + interval_;
  while (true) {
    Clock::time_point until = *timer_due_;
    if (follow_up_due_ && *follow_up_due_ < until) until = *follow_up_due_;
    if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;

    if (watch_.active()) {
      // What a source read while the caller used it is not on its
      // descriptor any more.
      const ChangeWatch::Seen held = watch_.follows_source() ? watch_.Drain() : ChangeWatch::Seen::Nothing;
      pollfd p{watch_.fd(), POLLIN, 0};
      // Something already drained must not wait in poll, since its bytes may have left the
      // descriptor.
      const int rc = held != ChangeWatch::Seen::Nothing ? 1 : poll(&p, 1, PollTimeoutMs(Clock::now(), until));
      if (rc > 0) {
        const ChangeWatch::Seen seen = held != ChangeWatch::Seen::Nothing ? held : watch_.Drain();
        if (seen == ChangeWatch::Seen::Nothing) continue;  // only other files of the directory changed
        // Scheduled before the probe runs, because a probe that sees the change cancels the
        // schedule again.
        if (seen == ChangeWatch::Seen::Written) StartFollowUps(Clock::now());
        if (Visible()) return PollWake::Change;
        continue;
      }
      if (rc < 0 && errno != EINTR) watch_ = ChangeWatch();  // broken: the timer carries on alone
      // Only a timeout goes on to the due times below; an interrupted or broken poll starts the
      // loop again with a freshly computed limit.
      if (rc != 0) continue;
    } else {
      std::this_thread::sleep_until(until);
    }

    const Clock::time_point now = Clock::now();
    // Tested before the timer, so when both are due the caller gets the deadline error.
    if (ctx.deadline && now >= *ctx.deadline) return Fail(ctx.Err());
    if (now >= *timer_due_) {
      timer_due_.reset();
      follow_up_due_.reset();
      if (changed_) changed_();  // the caller's timed cycle reads everything
      return PollWake::Timer;
    }
    if (follow_up_due_ && now >= *follow_up_due_) {
      // The next step is set before probing, so that a successful probe can clear it. After the
      // seventh probe the schedule ends and the timer alone remains until another write.
      if (++follow_up_step_ < kFollowUpGaps.size()) {
        follow_up_due_ = now + kFollowUpGaps[follow_up_step_];
      } else {
        follow_up_due_.reset();
      }
      if (Visible()) return PollWake::Change;
    }
  }
}
