#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace {

using test_support::ReadWholeFile;
using test_support::ScopedEnv;
using test_support::TempDir;
using Clock = ChildProcess::Clock;
using namespace std::chrono_literals;

ProcessSpec Shell(const std::string& script) {
  return {.argv = {"sh", "-c", script}, .env = {}, .withheld = {}, .dir = {}, .output_file = {}};
}

// Waits up to 30 seconds for every pid in the file (separated by blanks or
// lines) to be gone; the ones still there.
std::vector<pid_t> StillRunning(const std::string& pid_file) {
  std::vector<pid_t> pids;
  std::istringstream words(ReadWholeFile(pid_file).value_or(""));
  for (long pid = 0; words >> pid;) pids.push_back(static_cast<pid_t>(pid));
  EXPECT_FALSE(pids.empty()) << "no pids in " << pid_file;
  std::vector<pid_t> left;
  for (int i = 0; i < 600; ++i) {
    left.clear();
    for (pid_t pid : pids) {
      if (::kill(pid, 0) == 0 || errno != ESRCH) left.push_back(pid);
    }
    if (left.empty()) break;
    ::usleep(50 * 1000);
  }
  return left;
}

// What is asked of the child reaches the program: the working directory, the
// variables added (over ours) and withheld, and the output in one file,
// appended to.
TEST(ChildProcess, RunsTheProgramAsAskedWithItsOutputInAFile) {
  TempDir tmp;
  ScopedEnv kept("PROCESS_TEST_KEPT", "ours");
  ScopedEnv replaced("PROCESS_TEST_REPLACED", "ours");
  ScopedEnv withheld("PROCESS_TEST_WITHHELD", "ours");
  test_support::WriteFile(tmp / "out.log", "before\n");
  ProcessSpec wanted = Shell(
      "pwd; echo \"$PROCESS_TEST_KEPT $PROCESS_TEST_REPLACED ${PROCESS_TEST_WITHHELD-unset}\"; echo err >&2; exit 3");
  wanted.env = {"PROCESS_TEST_REPLACED=theirs"};
  wanted.withheld = {"PROCESS_TEST_WITHHELD"};
  wanted.dir = tmp.path();
  wanted.output_file = tmp / "out.log";
  auto child = ChildProcess::Start(wanted);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE((*child)->WaitUntil(Clock::now() + 30s));
  EXPECT_EQ((*child)->Describe(), "exit status 3");
  EXPECT_EQ((*child)->output(), "");
  EXPECT_EQ(ReadWholeFile(tmp / "out.log"), "before\n" + tmp.path() + "\nours theirs unset\nerr\n");

  auto missing = ChildProcess::Start({.argv = {"no-such-program-here"}, .env = {}, .withheld = {}, .dir = {},
                                      .output_file = {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "start no-such-program-here: No such file or directory");
}

// A wait that runs out leaves the program running; a later one sees it end.
// Stop ends the group, also a member that ignores SIGTERM, after the grace.
TEST(ChildProcess, AWaitCanBeResumedAndStopEndsTheWholeGroup) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  auto child = ChildProcess::Start(Shell("echo started; read line < '" + tmp / "fifo" + "'; echo finished"));
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_FALSE((*child)->WaitUntil(Clock::now() + 100ms));
  EXPECT_FALSE((*child)->exited());
  test_support::WriteFile(tmp / "fifo", "go\n");
  ASSERT_TRUE((*child)->WaitUntil(Clock::now() + 30s));
  EXPECT_EQ((*child)->output(), "started\nfinished\n");
  EXPECT_EQ((*child)->Describe(), "");

  auto stubborn = ChildProcess::Start(
      Shell("trap '' TERM; sleep 60 & echo $! $$ > '" + tmp / "pids.new" + "'; mv '" + tmp / "pids.new" + "' '" +
            tmp / "pids" + "'; wait"));
  ASSERT_TRUE(stubborn) << stubborn.error().message;
  for (int i = 0; i < 600 && !test_support::Exists(tmp / "pids"); ++i) ::usleep(50 * 1000);
  (*stubborn)->Stop(200ms);
  EXPECT_TRUE((*stubborn)->exited());
  EXPECT_EQ(StillRunning(tmp / "pids"), std::vector<pid_t>{});
}

// What a program leaves running in its group ends when it exits: a check's
// background job cannot run on beside the next one.
TEST(ChildProcess, WhatTheProgramLeftInItsGroupEndsWithIt) {
  TempDir tmp;
  auto child = ChildProcess::Start(Shell("sleep 300 & echo $! > '" + tmp / "pids" + "'; echo done"));
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE((*child)->WaitUntil(Clock::now() + 30s));
  EXPECT_EQ((*child)->output(), "done\n");
  EXPECT_EQ(StillRunning(tmp / "pids"), std::vector<pid_t>{});
}

// A parent killed outright, which can run no code of its own, still takes
// the program and everything it started along: the guard sees it die.
TEST(ChildProcess, TheGroupDiesWithAParentKilledOutright) {
  TempDir tmp;
  const std::string pids = tmp / "pids";
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    auto child = ChildProcess::Start(
        Shell("sleep 300 & echo $! >> '" + pids + "'; echo $$ >> '" + pids + "'; touch '" + pids + ".ok'; sleep 300"));
    if (child) (*child)->WaitUntil(Clock::now() + 60s);
    ::_exit(0);
  }
  for (int i = 0; i < 600 && !test_support::Exists(pids + ".ok"); ++i) ::usleep(50 * 1000);
  ASSERT_TRUE(test_support::Exists(pids + ".ok"));
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_EQ(StillRunning(pids), std::vector<pid_t>{});
}

}  // namespace
