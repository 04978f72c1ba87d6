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

// Wakes until (and including) the first timed one.
std::vector<PollWake> WakesUntilTimer(Poller& poller) {
  std::vector<PollWake> wakes;
  auto ctx = Context::Background().WithTimeout(seconds(10));
  while (wakes.empty() || wakes.back() != PollWake::Timer) {
    auto wake = poller.Wait(ctx);
    if (!wake) {
      ADD_FAILURE() << wake.error().message;
      break;
    }
    wakes.push_back(*wake);
  }
  return wakes;
}

TEST(Polling, WaitStopsAtDeadline) {
  auto ctx = Context::Background().WithTimeout(milliseconds(60));
  auto start = steady_clock::now();
  EXPECT_TRUE(WaitForNextPoll(ctx, milliseconds(10)));
  EXPECT_FALSE(IsDeadlineExceeded(ctx));
  auto st = WaitForNextPoll(ctx, milliseconds(500));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(ctx));
  EXPECT_LT(steady_clock::now() - start, milliseconds(400));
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
// notification comes, so quick follow-up wakes come after it; a writer that
// only closed the file is complete and gets none. Discard drops what was seen.
TEST(Poller, FollowUpChecksComeAfterAWriteOnly) {
  test_support::TempDir dir;
  const std::string log = dir / "coord.db-wal";
  test_support::WriteFile(log, "");
  Poller poller(milliseconds(400), ChangeWatch(log));
  ASSERT_TRUE(poller.watching());
  const std::vector<PollWake> quiet = {PollWake::Timer};
  EXPECT_EQ(WakesUntilTimer(poller), quiet);

  Append(log, "frame");
  std::vector<PollWake> after_write(8, PollWake::Change);  // the notification and seven follow-ups
  after_write.push_back(PollWake::Timer);
  EXPECT_EQ(WakesUntilTimer(poller), after_write);

  Append(log, "");  // opened for writing and closed: IN_CLOSE_WRITE alone
  const std::vector<PollWake> after_close = {PollWake::Change, PollWake::Timer};
  EXPECT_EQ(WakesUntilTimer(poller), after_close);

  Append(log, "own write");
  poller.Discard();
  EXPECT_EQ(WakesUntilTimer(poller), quiet);

  // Files beside the watched one do not count.
  Append(dir / "coord.db-shm", "other");
  EXPECT_EQ(WakesUntilTimer(poller), quiet);
}

// With a probe, a notification wakes the caller only once the probe sees
// something new: after a write the probe is asked again until it does (a
// commit becomes visible only after its sync); one that never becomes
// visible (a reader closing the file) wakes nobody.
TEST(Poller, WithAProbeAWriteWakesOnceItIsVisible) {
  test_support::TempDir dir;
  const std::string log = dir / "coord.db-wal";
  test_support::WriteFile(log, "");
  int probes = 0;
  int visible_at = 0;  // the probe call that first sees the change; 0: none
  Poller poller(milliseconds(400), ChangeWatch(log), [&] { return ++probes == visible_at; });
  const std::vector<PollWake> quiet = {PollWake::Timer};
  const std::vector<PollWake> once = {PollWake::Change, PollWake::Timer};
  auto expect = [&](const std::string& written, int visible_after, const std::vector<PollWake>& wakes) {
    EXPECT_EQ(WakesUntilTimer(poller), quiet);  // settle, then count from zero
    probes = 0;
    visible_at = visible_after;
    Append(log, written);
    EXPECT_EQ(WakesUntilTimer(poller), wakes);
  };

  expect("frame", 0, quiet);
  EXPECT_EQ(probes, 9);  // at the notification, at seven follow-ups, and at the timed poll
  expect("frame", 3, once);
  EXPECT_EQ(probes, 4);  // the third saw it; no more follow-ups, then the timed poll
  expect("", 0, quiet);  // a reader closing the file
  EXPECT_EQ(probes, 2);
  expect("", 1, once);  // a writer closing it after its commit
}

// Without notifications (here: a directory that does not exist) the pause is
// the plain timed poll, and the deadline still ends it.
TEST(Poller, WithoutNotificationsTheTimerAndTheDeadlineRemain) {
  Poller poller(milliseconds(50), ChangeWatch("/nonexistent-dir-for-poller-test/coord.db-wal"));
  EXPECT_FALSE(poller.watching());
  auto ctx = Context::Background().WithTimeout(milliseconds(300));
  auto first = poller.Wait(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, PollWake::Timer);

  Poller slow(seconds(30), ChangeWatch());
  auto start = steady_clock::now();
  auto ended = slow.Wait(ctx);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "context deadline exceeded");
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

}  // namespace
