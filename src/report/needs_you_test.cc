/*
 * Checks the commands and JSON built for waiting entries, the trimming of output to its last
 * lines, and the notifier's pauses between tries. The expected values are literal texts and
 * numbers, so a change of wording or limits shows up here.
 */
#include "report/needs_you.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report/notifier.h"

namespace report {
namespace {

// Sets the three fields that the command is built from; a test adds others as it needs them.
store::NeedsYouEntry Entry(std::string kind, std::string run, std::string task) {
  store::NeedsYouEntry e;
  e.kind = std::move(kind);
  e.run_id = std::move(run);
  e.task_id = std::move(task);
  return e;
}

TEST(NeedsYou, EachKindHasTheCommandThatActsOnItWithIdsQuotedForTheShell) {
  struct Case {
    std::string kind, run, task, command;
  };
  const std::vector<Case> cases = {
      {"question", "r", "a", "vantry answer --run r --task a --body 'ANSWER'"},
      {"failed", "r", "a b", "vantry retry --run r --task 'a b'"},
      {"land_failed", "r", "it's", "vantry land --run r --task 'it'\\''s' --on-failure retry"},
      {"stalled", "$(rm -rf x)", "a", "vantry rescue --run '$(rm -rf x)' --task a"},
      {"done", "r", "", "vantry status --run r"},
  };
  // The kind is printed on failure to tell which case broke. For "it's" the expected text closes
  // the quotes, adds an escaped quote and opens them again.
  for (const auto& c : cases) EXPECT_EQ(NeedsYouCommand(Entry(c.kind, c.run, c.task)), c.command) << c.kind;
}

TEST(NeedsYou, TheJsonHasTheLinkOnlyWithABoardAndEscapesTheIdsInIt) {
  auto e = Entry("question", "r/1", "a#b");
  e.text = "Which?";
  const Time now{1'700'000'000, 0};
  auto without = nlohmann::json::parse(NeedsYouJson(e, "", now));
  EXPECT_FALSE(without.contains("link"));
  EXPECT_EQ(without["text"], "Which?");
  auto with = nlohmann::json::parse(NeedsYouJson(e, "http://127.0.0.1:7878", now));
  EXPECT_EQ(with["link"], "http://127.0.0.1:7878/runs/r%2F1#task-a%23b");
}

TEST(NeedsYou, LastLinesKeepsTheTailWithoutTrailingBlankLines) {
  EXPECT_EQ(store::LastLines("a\nb\nc\n\n", 2), "b\nc");
  EXPECT_EQ(store::LastLines("only", 3), "only");
  EXPECT_EQ(store::LastLines("", 3), "");
  // The accented letter takes two bytes in UTF-8, so this line has 5002 bytes and the 4096 that
  // are kept are all "x".
  const std::string long_line = "\u00e9" + std::string(5000, 'x');
  EXPECT_EQ(store::LastLines(long_line, 3), std::string(4096, 'x'));
  // 1 + 4095 + 2 bytes make 4098; dropping the first two removes "x" and one "y", and the two-byte
  // letter at the end stays whole.
  EXPECT_EQ(store::LastLines("x" + std::string(4095, 'y') + "\u00e9", 1), std::string(4094, 'y') + "\u00e9");
}

TEST(Notifier, ThePauseDoublesAfterEachFailureUpToFiveMinutes) {
  // Nine failures give 2^8 = 256 s; a tenth would give 512 and is held at 300.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {9, 256}, {10, 300}, {99, 300}};
  for (const auto& [tries, seconds] : cases) EXPECT_EQ(RetryPause(tries).count(), seconds) << tries;
}

}  // namespace
}  // namespace report
