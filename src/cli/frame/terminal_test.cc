#include "cli/frame/terminal.h"

#include <gtest/gtest.h>

#include "cli/frame/table.h"

namespace cli {
namespace {

TEST(Terminal, RelativeTimes) {
  const Time now{1'700'000'000, 0};
  struct Case {
    int64_t offset;  // seconds before now; negative is the future
    std::string text;
  } cases[] = {
      {0, "just now"},     {4, "just now"},   {5, "5s ago"},     {59, "59s ago"},      {60, "1m ago"},
      {3599, "59m ago"},   {3600, "1h ago"},  {86399, "23h ago"}, {86400, "1d ago"}, {29 * 86400, "29d ago"},
      {-3, "in a moment"}, {-90, "in 1m"},    {-7200, "in 2h"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeTime(now.AddSeconds(-c.offset), now), c.text) << c.offset;
  EXPECT_EQ(RelativeTime(Time{1'600'000'000, 0}, now), "2020-09-13");  // beyond a month: the date
  EXPECT_EQ(RelativeTime(Time{}, now), "-");
}

TEST(Terminal, SafeTextCannotSteerTheTerminal) {
  EXPECT_EQ(TerminalSafe("a\x1b[31mred\tb\nc"), "a [31mred b c");
  EXPECT_EQ(TerminalSafe("a\x1b]0;title\x07\nline\ttab", Lines::Keep), "a ]0;title \nline\ttab");
  EXPECT_EQ(TerminalSafe("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(TerminalSafe("\xc2\x9b" "2J"), " 2J");  // the one-byte CSI of C1 controls
}

TEST(Terminal, StyleAndStatusColours) {
  Style on(Colours::On), off(Colours::Off);
  EXPECT_EQ(on.Paint("done", StatusColour("done")), "\x1b[32mdone\x1b[0m");
  EXPECT_EQ(off.Paint("done", StatusColour("done")), "done");
  EXPECT_EQ(on.Paint("pending", StatusColour("pending")), "pending");
  EXPECT_EQ(StatusColour("failed"), Colour::Red);
  EXPECT_EQ(StatusColour("blocked"), Colour::Yellow);
  EXPECT_EQ(StatusColour("in_progress"), Colour::Cyan);
}

TEST(Table, AlignsColumnsByDisplayWidthIgnoringColour) {
  Table t({"ID", "STATUS", "SUBJECT"});
  t.AddRow({"thr_1", Cell("done", Colour::Green), "Caf\xc3\xa9 menu"});
  t.AddRow({"thr_22", "in_progress", "line\nbreak"});
  EXPECT_EQ(t.Render(Style(Colours::Off)),
            "ID      STATUS       SUBJECT\n"
            "thr_1   done         Caf\xc3\xa9 menu\n"
            "thr_22  in_progress  line break\n");
  std::string coloured = t.Render(Style(Colours::On));
  EXPECT_NE(coloured.find("\x1b[1mID\x1b[0m      \x1b[1mSTATUS"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[32mdone\x1b[0m         Caf"), std::string::npos) << coloured;
}

}  // namespace
}  // namespace cli
