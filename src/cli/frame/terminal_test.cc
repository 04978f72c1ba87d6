#include "cli/frame/terminal.h"

#include <gtest/gtest.h>

#include "cli/frame/table.h"

namespace cli {
namespace {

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

TEST(Terminal, WidthsAreTerminalCells) {
  struct Case {
    std::string text;
    size_t cells;
  } cases[] = {
      {"abc", 3},
      {"Caf\xc3\xa9", 4},                     // precomposed é
      {"Cafe\xcc\x81", 4},                    // e + combining acute
      {"\xe7\xbf\xbb\xe8\xa8\xb3", 4},          // 翻訳: two wide characters
      {"\xef\xbc\xa1", 2},                     // full-width A
      {"\xf0\x9f\x9a\x80", 2},                 // 🚀
      {"a\xe2\x80\x8b" "b", 2},                // zero-width space
      {"ab\xff", 3},                           // a stray byte shows as one replacement
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.cells) << c.text;
}

TEST(Terminal, FitWidthCutsWholeCharactersAndAddsAnEllipsis) {
  EXPECT_EQ(FitWidth("short", 10), "short");
  EXPECT_EQ(FitWidth("exactly", 7), "exactly");
  EXPECT_EQ(FitWidth("a longer title", 8), "a longe\xe2\x80\xa6");
  // A wide character that would straddle the last cell is left out whole.
  EXPECT_EQ(FitWidth("\xe7\xbf\xbb\xe8\xa8\xb3\xe7\xbf\xbb", 4), "\xe7\xbf\xbb\xe2\x80\xa6");
  EXPECT_EQ(DisplayWidth(FitWidth("\xe7\xbf\xbb\xe8\xa8\xb3\xe7\xbf\xbb", 4)), 3u);
  EXPECT_EQ(FitWidth("abc", 0), "");
}

TEST(Table, WideCharactersAlignAndTheLastColumnFitsTheTerminal) {
  Table t({"ID", "TITLE"});
  t.AddRow({"\xe7\xbf\xbb\xe8\xa8\xb3", "Translate the user guide into Japanese"});
  t.AddRow({"doc", "Short"});
  // Measured in cells, "翻訳" (4 cells) pads like a four-letter id.
  EXPECT_EQ(t.Render(Style(Colours::Off)),
            "ID    TITLE\n"
            "\xe7\xbf\xbb\xe8\xa8\xb3  Translate the user guide into Japanese\n"
            "doc   Short\n");
  // 30 columns: 6 for the id and its gap, 24 for the title.
  EXPECT_EQ(t.Render(Style(Colours::Off), 30),
            "ID    TITLE\n"
            "\xe7\xbf\xbb\xe8\xa8\xb3  Translate the user guid\xe2\x80\xa6\n"
            "doc   Short\n");
  // Never narrower than the minimum, however narrow the terminal.
  std::string narrow = t.Render(Style(Colours::Off), 8);
  EXPECT_NE(narrow.find("Translate t\xe2\x80\xa6\n"), std::string::npos) << narrow;
  // Wide enough: nothing is cut.
  EXPECT_EQ(t.Render(Style(Colours::Off), 200), t.Render(Style(Colours::Off)));
}

TEST(Table, LimitNoteSaysHowManyWereLeftOut) {
  EXPECT_EQ(LimitNote(20, 57), "showing 20 of 57 (--limit)\n");
  EXPECT_EQ(LimitNote(20, 20), "");
  EXPECT_EQ(LimitNote(3, 3), "");
  EXPECT_EQ(LimitNote(20, kListCountCap), "showing 20 of 10000 or more (--limit)\n");
}

}  // namespace
}  // namespace cli
