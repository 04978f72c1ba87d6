/*
 * Runs real shell commands through AgentProcess::Start, polls Reap until a wait status arrives,
 * then compares its description and the log with what the command should have left. Each test
 * works in its own temporary directory. Where survivors matter, the directory's path goes into an
 * environment marker, so a scan of /proc counts only that test's processes.
 */
#include "workspace/agent_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "workspace/test_repo.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The live processes whose environment holds `marker`.
int ProcessesWith(const std::string& marker) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env(e.path() / "environ", std::ios::binary), stat(e.path() / "stat");
    std::stringstream text;
    text << env.rdbuf();
    std::string line;
    std::getline(stat, line);
    // The process name in stat is parenthesised and may itself hold ')', so the last one is
    // sought: in "42 (a) b) Z 1" the state letter sits two characters past it.
    const auto close = line.rfind(')');
    const bool zombie = close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    if (!zombie && text.str().find(marker) != std::string::npos) ++n;
  }
  return n;
}

std::optional<int> WaitEnded(AgentProcess& p) {
  // 600 tries 50 ms apart give up after about 30 seconds, so a command that hangs fails the
  // caller's ASSERT.
  for (int i = 0; i < 600; ++i) {
    if (auto s = p.Reap()) return s;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AgentProcess, ReportsTheShellsEndingAndEndsWhatItLeftBehind) {
  TempDir tmp;
  const std::string marker = "AGENT_TEST_MARK=" + tmp.path();
  auto p = AgentProcess::Start({"sleep 1000 & echo \"in $PWD\"; echo oops >&2; exit 4", tmp.path(),
                                tmp.path() + "/log", {marker}});
  ASSERT_TRUE(p) << p.error().message;
  auto ended = WaitEnded(*p);
  ASSERT_TRUE(ended);
  EXPECT_EQ(DescribeWaitStatus(*ended), "exit 4");
  EXPECT_EQ(Read(tmp.path() + "/log"), "in " + tmp.path() + "\noops\n");
  // Reap yields a status only after the keeper has ended, by which time it has signalled the
  // group, background sleep included.
  EXPECT_EQ(ProcessesWith(marker), 0);
}

TEST(AgentProcess, TerminateReachesTheGroupAndKillEndsAShellThatIgnoresIt) {
  TempDir tmp;
  const std::string marker = "AGENT_TEST_MARK=" + tmp.path();
  auto polite = AgentProcess::Start({"sleep 1000", tmp.path(), tmp.path() + "/log", {marker}});
  ASSERT_TRUE(polite);
  while (ProcessesWith(marker) < 2) std::this_thread::sleep_for(20ms);  // keeper and shell (or sleep)
  polite->Terminate();
  auto ended = WaitEnded(*polite);
  ASSERT_TRUE(ended);
  EXPECT_EQ(DescribeWaitStatus(*ended), "killed by SIGTERM");

  // The ignored SIGTERM is inherited by each sleep, and "ready" in the log proves the trap is set
  // before Terminate.
  auto stubborn = AgentProcess::Start(
      {"trap '' TERM; echo ready; while :; do sleep 1; done", tmp.path(), tmp.path() + "/log2", {marker}});
  ASSERT_TRUE(stubborn);
  while (Read(tmp.path() + "/log2").empty()) std::this_thread::sleep_for(20ms);
  stubborn->Terminate();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(stubborn->Reap());
  stubborn->Kill();
  ended = WaitEnded(*stubborn);
  ASSERT_TRUE(ended);
  // The keeper dies with the group before reporting, so Reap falls back to the keeper's own wait
  // status.
  EXPECT_EQ(DescribeWaitStatus(*ended), "killed by SIGKILL");
  EXPECT_EQ(ProcessesWith(marker), 0);
}

TEST(AgentProcess, AMissingDirectoryIsSaidInTheLog) {
  TempDir tmp;
  auto p = AgentProcess::Start({"true", tmp.path() + "/gone", tmp.path() + "/log", {}});
  // Start succeeds because the directory is entered only in the forked shell process, which logs
  // the failure and exits 127.
  ASSERT_TRUE(p);
  auto ended = WaitEnded(*p);
  ASSERT_TRUE(ended);
  EXPECT_EQ(DescribeWaitStatus(*ended), "exit 127");
  EXPECT_NE(Read(tmp.path() + "/log").find("enter the working directory"), std::string::npos);
}

}  // namespace
}  // namespace workspace
