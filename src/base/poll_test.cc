// The pause of the waiting commands: timed polls, deadlines, and the file
// notifications that cut a pause short. Writes come from child processes,
// as they do from other programs in real use.
#include "base/poll.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace {

using namespace std::chrono;

// A child process that waits `delay`, then opens `path` for appending
// (creating it), writes `text` unless it is empty, and exits.
class LateWriter {
 public:
  LateWriter(const std::string& path, milliseconds delay, const std::string& text) {
    pid_ = fork();
    if (pid_ == 0) {
      usleep(static_cast<useconds_t>(delay.count() * 1000));
      int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0 && !text.empty() && write(fd, text.data(), text.size()) < 0) _exit(2);
      _exit(fd >= 0 ? 0 : 1);
    }
  }
  ~LateWriter() { Join(); }
  int Join() {
    int status = 0;
    if (pid_ > 0) waitpid(std::exchange(pid_, -1), &status, 0);
    return status;
  }

 private:
  pid_t pid_ = -1;
};

void Append(const std::string& path, const std::string& text) {
  LateWriter writer(path, milliseconds(0), text);
  ASSERT_EQ(writer.Join(), 0);
}

// Long enough for a notification's follow-up checks (127 ms in all) to run
// out on a busy machine.
constexpr milliseconds kWindow(600);

// The change wakes of a poller whose timed poll is far away, until `window`
// has passed; the follow-up checks of what came before it included.
size_t ChangesWithin(Poller& poller, milliseconds window = kWindow) {
  size_t changes = 0;
  auto ctx = Context::Background().WithTimeout(window);
  while (true) {
    auto wake = poller.Wait(ctx);
    if (!wake) {
      EXPECT_TRUE(IsDeadlineExceeded(ctx)) << wake.error().message;
      return changes;
    }
    EXPECT_EQ(*wake, PollWake::Change) << "the timed poll came early";
    ++changes;
  }
}

// A pause longer than what is left of the context ends with the context,
// long before the pause would.
TEST(Polling, WaitStopsAtDeadline) {
  auto ctx = Context::Background().WithTimeout(seconds(1));
  auto start = steady_clock::now();
  EXPECT_TRUE(WaitForNextPoll(ctx, milliseconds(10)));
  EXPECT_FALSE(IsDeadlineExceeded(ctx));
  auto st = WaitForNextPoll(ctx, minutes(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(ctx));
  EXPECT_LT(steady_clock::now() - start, seconds(30));
}

// With a poll interval of a minute, only a notification can end these waits
// within the ten seconds allowed.
TEST(Poller, AnotherProcessWritingEndsThePauseEvenBeforeTheFileExists) {
  test_support::TempDir dir;
  const std::string log = dir / "coord.db-wal";
  Poller poller(minutes(1), ChangeWatch(log));
  ASSERT_TRUE(poller.watching());
  auto ctx = Context::Background().WithTimeout(seconds(10));

  LateWriter creates(log, milliseconds(50), "");
  auto created = poller.Wait(ctx);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, PollWake::Change);
  creates.Join();

  // The watch has moved on to the file that now exists.
  poller.Discard();
  LateWriter writes(log, milliseconds(50), "frame");
  auto written = poller.Wait(ctx);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, PollWake::Change);
  writes.Join();

  // Deleted and created again (a log removed by the last connection to
  // close, then started anew) is still followed.
  poller.Discard();
  ASSERT_EQ(unlink(log.c_str()), 0);
  LateWriter again(log, milliseconds(50), "frame");
  auto recreated = poller.Wait(ctx);
  ASSERT_TRUE(recreated) << recreated.error().message;
  EXPECT_EQ(*recreated, PollWake::Change);
}

// Without a probe, a write may still be on its way to readers when the
// notification comes, so quick follow-up wakes come after it, a few and no
// more than seven; a writer that only closed the file is complete and gets
// none. Discard drops what was seen.
TEST(Poller, FollowUpChecksComeAfterAWriteOnly) {
  test_support::TempDir dir;
  const std::string log = dir / "coord.db-wal";
  test_support::WriteFile(log, "");
  Poller poller(minutes(1), ChangeWatch(log));
  ASSERT_TRUE(poller.watching());
  EXPECT_EQ(ChangesWithin(poller), 0u);

  Append(log, "frame");
  const size_t after_write = ChangesWithin(poller);
  EXPECT_GE(after_write, 2u) << "no follow-up after a write";
  EXPECT_LE(after_write, 8u) << "the notification and seven follow-ups at most";

  poller.Discard();  // whatever follow-ups a slow machine left over
  Append(log, "");   // opened for writing and closed: IN_CLOSE_WRITE alone
  EXPECT_EQ(ChangesWithin(poller), 1u);

  Append(log, "own write");
  poller.Discard();
  EXPECT_EQ(ChangesWithin(poller), 0u);

  // Files beside the watched one do not count.
  Append(dir / "coord.db-shm", "other");
  EXPECT_EQ(ChangesWithin(poller), 0u);
}

// With a probe, a notification wakes the caller only once the probe sees
// something new: after a write the probe is asked again until it does (a
// commit becomes visible only after its sync), and no more once it did; one
// that never becomes visible (a reader closing the file) wakes nobody.
TEST(Poller, WithAProbeAWriteWakesOnceItIsVisible) {
  test_support::TempDir dir;
  const std::string log = dir / "coord.db-wal";
  test_support::WriteFile(log, "");
  int probes = 0;
  int visible_at = 0;  // the probe call that first sees the change; 0: none
  Poller poller(minutes(1), ChangeWatch(log), [&] { return ++probes == visible_at; });
  auto expect = [&](const std::string& written, int visible_after, size_t wakes, int most_probes) {
    SCOPED_TRACE("\"" + written + "\" visible at probe " + std::to_string(visible_after));
    poller.Discard();  // settle, then count from zero
    probes = 0;
    visible_at = visible_after;
    Append(log, written);
    EXPECT_EQ(ChangesWithin(poller), wakes);
    EXPECT_LE(probes, most_probes);
  };

  expect("frame", 0, 0, 8);  // asked at the notification and at seven follow-ups at most
  expect("frame", 3, 1, 3);  // the third saw it: no more follow-ups
  expect("", 0, 0, 1);       // a reader closing the file: asked once
  expect("", 1, 1, 1);       // a writer closing it after its commit
}

// Without notifications (here: a directory that does not exist) the pause is
// the plain timed poll, and the deadline still ends it.
TEST(Poller, WithoutNotificationsTheTimerAndTheDeadlineRemain) {
  Poller poller(milliseconds(50), ChangeWatch("/nonexistent-dir-for-poller-test/coord.db-wal"));
  EXPECT_FALSE(poller.watching());
  auto ctx = Context::Background().WithTimeout(seconds(2));
  auto first = poller.Wait(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, PollWake::Timer);

  Poller slow(minutes(1), ChangeWatch());
  auto start = steady_clock::now();
  auto ended = slow.Wait(ctx);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "context deadline exceeded");
  EXPECT_LT(steady_clock::now() - start, seconds(30));
}

}  // namespace
