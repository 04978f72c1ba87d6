// The life of one operation (an optional deadline), the pause between two
// polls of a waiting command, and the notifications that cut that pause
// short when another process writes to the database.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

// Commands without a time-out run under a context that never ends.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static Context Background() { return {}; }
  Context WithTimeout(std::chrono::steady_clock::duration timeout) const;
  // This context, or with the time-out when there is one.
  Context Within(const std::optional<std::chrono::milliseconds>& timeout) const;
  bool Done() const;
  Error Err() const;  // "context deadline exceeded" once done
};

bool IsDeadlineExceeded(const Context& ctx);
// Sleeps for the interval; fails with the context's error when the context
// ends first (the caller stops polling then).
Status WaitForNextPoll(const Context& ctx, std::chrono::milliseconds interval);

// Notices writes to one file through Linux inotify: changes to the file, a
// writer closing it, and its creation (or re-creation) in its directory.
// Where notifications cannot be had (no inotify, out of watches, a directory
// that cannot be watched) the watch is inert, and a Poller that holds it
// simply waits for its timed polls. File systems that never send
// notifications (network mounts) look the same as a quiet file: the timed
// poll covers them too.
//
// A watch can also follow another source of notifications: a descriptor
// that becomes readable when one may have come (a database server's
// connection, say), and a drain that reads what came without blocking.
// Such a source may hold notifications it has already read, so the Poller
// drains it before each pause as well.
class ChangeWatch {
 public:
  ChangeWatch() = default;  // inert
  explicit ChangeWatch(const std::string& path);
  enum class Seen;
  using Source = std::function<Seen()>;
  // `fd` stays the source's: the watch never closes it.
  ChangeWatch(int fd, Source drain);
  ChangeWatch(ChangeWatch&& other) noexcept;
  ChangeWatch& operator=(ChangeWatch&& other) noexcept;
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch();

  bool active() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool follows_source() const { return source_ != nullptr; }

  // What the notifications read by Drain amount to. Written: the file was
  // created or written, and a write may still be under way. Closed: only
  // writers closing it, so what they wrote is complete.
  enum class Seen { Nothing, Closed, Written };
  // Reads every pending notification without blocking.
  Seen Drain();

 private:
  void WatchFile();
  void Close();

  int fd_ = -1;
  int dir_wd_ = -1;
  int file_wd_ = -1;
  std::string path_, name_;
  Source source_;
};

enum class PollWake { Timer, Change };

// The pause of a waiting loop. Wait returns at the next timed poll (every
// `interval`, counted from the previous timed poll, however many changes
// came between) or as soon as the watched file changes.
//
// A notification can come before what was written is visible: a commit
// reaches readers only after its last write to the log and the sync that
// follows it. With a `changed` probe (true when something new has become
// visible since its previous call), a notification wakes the caller only once
// the probe agrees, and after a write the probe is asked again a few times
// (1, 2, 4, ... 64 ms apart) until it does; so each commit of another process
// costs one cycle of the caller, and a reader that merely closed the file
// costs none. Without a probe every notification wakes the caller, and a
// write is followed by those quick wakes itself.
class Poller {
 public:
  using ChangeProbe = std::function<bool()>;
  Poller(std::chrono::milliseconds interval, ChangeWatch watch, ChangeProbe changed = nullptr);

  // Fails with the context's error when the context ends first.
  Result<PollWake> Wait(const Context& ctx);
  // Forgets the changes seen so far: for a caller that has just written to
  // the file itself and must not be woken by its own write.
  void Discard();
  bool watching() const { return watch_.active(); }

 private:
  void StartFollowUps(std::chrono::steady_clock::time_point now);
  // True when the caller should look now.
  bool Visible();

  std::chrono::milliseconds interval_;
  ChangeWatch watch_;
  ChangeProbe changed_;
  std::optional<std::chrono::steady_clock::time_point> timer_due_;
  std::optional<std::chrono::steady_clock::time_point> follow_up_due_;
  size_t follow_up_step_ = 0;
};
