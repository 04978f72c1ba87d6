// What a person at a terminal sees, through a real pseudo-terminal, and
// that everything else (a pipe, a file) still gets exactly the plain lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "harness.h"
#include "inbox_cli_helpers.h"
#include "terminal_run.h"

namespace e2e {
namespace {

// ESC opens the colour, erase and title sequences these tests look for.
bool HasEscape(const std::string& s) { return s.find('\x1b') != std::string::npos; }

// A relative time of the last minute, as a pattern: the fixture's rows are
// seconds old, more on a busy machine.
const std::string kRecent = "(just now|\\d+s ago)";

// A database with a run whose tasks are in several states, and bob's inbox.
struct Workspace {
  // Declared before db, whose initialiser uses it.
  TempDir dir;
  std::string db = dir / "coord.db";
  std::string draft_thread;

  // Leaves draft blocked on a question, review planned behind draft, and spare ready. Several
  // tests match these states and counts literally, so a change here reaches their expected text.
  Workspace() {
    MustVantry(db, {"run", "init", "--run", "r", "--goal", "Ship the notes"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "draft", "--title", "Draft the notes", "--default-to",
                    "writer"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "review", "--title", "Review the notes", "--default-to",
                    "reviewer", "--priority", "high"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "spare", "--title", "Spare task"});
    MustVantry(db, {"dep", "add", "--run", "r", "--task", "review", "--depends-on", "draft"});
    auto d = Vantry(db, {"dispatch", "--run", "r", "--task", "draft", "--json"});
    // The id is generated at dispatch, so it is read from the JSON answer and kept for the tests
    // that name this thread.
    draft_thread = d.Json()["data"]["attempt"]["thread_id"];
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(Inbox(db, {"claim", "--agent", "writer", "--thread", draft_thread}).exit_code, 0);
    EXPECT_EQ(Inbox(db, {"update", "--agent", "writer", "--thread", draft_thread, "--status", "blocked", "--summary",
                         "Which version?", "--body", "Line one\nLine two"})
                  .exit_code,
              0);
    MustVantry(db, {"reconcile", "--run", "r"});
    SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "Fix the login form", "--body",
                    "The submit button\ndoes nothing."});
  }
};

TEST(TerminalView, PipesAndFilesGetThePlainLinesUnchanged) {
  Workspace w;
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {kInbox, {"fetch", "--agent", "bob"}},
      {kInbox, {"list"}},
      {kInbox, {"show", "--thread", w.draft_thread}},
      {kVantry, {"ready", "--run", "r"}},
      {kVantry, {"status", "--run", "r"}},
      {kVantry, {"blocked", "--run", "r"}},
      {kVantry, {"run", "show", "--run", "r"}},
  };
  for (const auto& [program, args] : commands) {
    std::vector<std::string> full = {"--db", w.db};
    full.insert(full.end(), args.begin(), args.end());
    // The direct run supplies the reference output, and its exit code is the one checked: a
    // pipeline reports the status of cat, not of the program before it.
    auto file = RunProgram(program, full);
    ASSERT_EQ(file.exit_code, 0) << file.err;
    // With sh -c the first word after the script becomes $0, here the program, and the rest become
    // "$@", so arguments need no quoting of their own.
    std::vector<std::string> piped = {"sh", "-c", "\"$0\" \"$@\" | cat", program};
    piped.insert(piped.end(), full.begin(), full.end());
    auto pipe = RunTool(piped, "");
    EXPECT_EQ(pipe.out, file.out) << args[0];
    EXPECT_FALSE(HasEscape(pipe.out)) << pipe.out;
  }
  // The exact lines, for two of them.
  auto status = RunTool({"sh", "-c", "\"$0\" \"$@\" | cat", kVantry, "--db", w.db, "status", "--run", "r"});
  // The comparison above would still hold if both outputs changed together; these literals pin the
  // separators, the fields and the row order.
  EXPECT_EQ(status.out,
            "run r status blocked\n"
            "draft\tblocked\tDraft the notes\n"
            "review\tplanned\tReview the notes\n"
            "spare\tready\tSpare task\n");
  auto blocked = RunTool({"sh", "-c", "\"$0\" \"$@\" | cat", kVantry, "--db", w.db, "blocked", "--run", "r"});
  EXPECT_EQ(blocked.out, "draft\tWhich version?\n");
}

TEST(TerminalView, ListingsGetAHeaderAlignedColumnsAndRelativeTimes) {
  Workspace w;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string header;  // the header row, colours removed
    // Two literal spaces stand where the cell is the widest of its column, and " +" where padding
    // may be longer. In fetch, "pending" is wider than STATUS and gets exactly the two-space gap,
    // while "normal" is shorter than PRIORITY and is padded further.
    std::string row;     // a pattern one row must match
  } cases[] = {
      {kInbox, {"fetch", "--agent", "bob"}, "THREAD +STATUS +PRIORITY +FROM +UPDATED +SUBJECT",
       "thr_[0-9a-f]{32}  pending  normal +alice  " + kRecent + " +Fix the login form"},
      {kInbox, {"list", "--status", "blocked"}, "THREAD +STATUS +PRIORITY +FROM +ASSIGNED +UPDATED +SUBJECT",
       "thr_[0-9a-f]{32}  blocked  normal +vantry  writer +" + kRecent + " +Draft the notes"},
      {kVantry, {"ready", "--run", "r"}, "TASK +PRIORITY +AGENT +READY +TITLE", "spare  normal +- +" + kRecent + " +Spare task"},
      {kVantry, {"blocked", "--run", "r"}, "TASK +AGENT +ATTEMPT +ASKED +QUESTION",
       "draft  writer  1 +" + kRecent + " +Which version\\?"},
      {kVantry, {"status", "--run", "r"}, "TASK +STATUS +OWNER +ATTEMPT +AGE +LEASE +TITLE",
       "draft +blocked +writer +1 +" + kRecent + " +expires in 1[45]m +Draft the notes"},
      {kVantry, {"run", "show", "--run", "r"}, "STATUS +TASKS", "ready +1"},
  };
  for (const auto& c : cases) {
    // Without colour codes the patterns can match the text directly.
    std::vector<std::string> args = {"--db", w.db, "--no-color"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = RunInTerminal(c.program, args);
    ASSERT_EQ(run.exit_code, 0) << run.screen;
    // The header may be the first line or follow a summary, as in status. The newline right after
    // it also rejects trailing padding.
    EXPECT_TRUE(std::regex_search(run.screen, std::regex("(^|\n)" + c.header + "\n"))) << run.screen;
    EXPECT_TRUE(std::regex_search(run.screen, std::regex("\n" + c.row + "\n"))) << run.screen;
    // On a terminal the columns are padded with spaces, so a tab would mean the plain lines had
    // been printed.
    EXPECT_EQ(run.screen.find('\t'), std::string::npos) << run.screen;
  }
  // Status: a task never dispatched has no attempt, owner from its default
  // agent, and no lease.
  auto status = RunInTerminal(kVantry, {"--db", w.db, "--no-color", "status", "--run", "r"});
  EXPECT_TRUE(std::regex_search(status.screen, std::regex("\nreview +planned +reviewer +- +" + kRecent + " +- +Review")))
      << status.screen;
  // The heading adds the goal and a count for each state present, matching the fixture's one
  // blocked, one planned and one ready task.
  EXPECT_NE(status.screen.find("run r  blocked  Ship the notes\n1 blocked, 1 planned, 1 ready\n"), std::string::npos)
      << status.screen;
}

// What the terminal shows of each line: colours are off, so cells are
// code points, except the wide characters the test uses.
size_t Cells(const std::string& line) {
  size_t cells = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // UTF-8 continuation bytes (10xxxxxx) add nothing, so the three bytes e2 80 a6 of the ellipsis
    // count as one cell.
    if ((c & 0xc0) == 0x80) continue;
    // Lead bytes e7 and e8 cover U+7000 to U+8FFF, which are wide ideographs. Wide characters
    // outside that range would count as one cell, so a title using them needs this test extended.
    cells += (c == 0xe7 || c == 0xe8) ? 2 : 1;  // 翻 and 訳 take two cells
  }
  return cells;
}

TEST(TerminalView, TablesFitTheTerminalAndSayWhenTheLimitLeftRowsOut) {
  Workspace w;
  // The title alone takes 121 cells: 72 before the ideographs, 8 for the four of them and 41
  // after. It cannot fit in 120 columns even without the columns before it.
  const std::string long_title = "Translate every page of the user guide, the reference and the tutorials "
                                 "\xe7\xbf\xbb\xe8\xa8\xb3\xe7\xbf\xbb\xe8\xa8\xb3 into Japanese, and check the "
                                 "screenshots";
  MustVantry(w.db, {"task", "add", "--run", "r", "--task", "i18n", "--title", long_title});
  // The pseudo-terminal is 120 columns wide.
  auto status = RunInTerminal(kVantry, {"--db", w.db, "--no-color", "status", "--run", "r"});
  ASSERT_EQ(status.exit_code, 0) << status.screen;
  std::istringstream lines(status.screen);
  // Records that the i18n row was seen; without it the loop would pass when the row is missing.
  bool cut = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(Cells(line), 120u) << line;
    if (line.starts_with("i18n")) {
      EXPECT_TRUE(line.ends_with("\xe2\x80\xa6")) << line;  // ...
      // Exactly 120, not just at most: the shortened title must use the full width left to it.
      EXPECT_EQ(Cells(line), 120u) << line;
      cut = true;
    }
  }
  EXPECT_TRUE(cut) << status.screen;
  // A pipe keeps the whole title.
  auto piped = Vantry(w.db, {"status", "--run", "r"});
  // Off the terminal the title is neither cut nor padded, so scripts reading the tab-separated
  // fields get it complete.
  EXPECT_NE(piped.out.find("i18n\tready\t" + long_title + "\n"), std::string::npos) << piped.out;

  // 25 more threads for bob: the listing stops at 20 and says so; the
  // plain lines do not.
  for (int i = 0; i < 25; ++i)
    SendThread(w.db, {"--from", "alice", "--to", "bob", "--subject", "Chore " + std::to_string(i)});
  auto fetch = RunInTerminal(kInbox, {"--db", w.db, "--no-color", "fetch", "--agent", "bob"});
  ASSERT_EQ(fetch.exit_code, 0) << fetch.screen;
  // The 26 are the 25 chores plus the login thread from the fixture.
  EXPECT_TRUE(fetch.screen.ends_with("\nshowing 20 of 26 (--limit)\n")) << fetch.screen;
  // A limit of 30 is above the 26 threads, so no row is left out and the note must be absent.
  auto all = RunInTerminal(kInbox, {"--db", w.db, "--no-color", "fetch", "--agent", "bob", "--limit", "30"});
  EXPECT_EQ(all.screen.find("showing"), std::string::npos) << all.screen;
  auto plain = Inbox(w.db, {"fetch", "--agent", "bob"});
  // The default limit of 20 holds for the plain lines too; they just don't mention it.
  EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 20) << plain.out;
  EXPECT_EQ(plain.out.find("showing"), std::string::npos);
  auto ready = RunInTerminal(kVantry, {"--db", w.db, "--no-color", "ready", "--run", "r", "--limit", "1"});
  // Two tasks are ready, spare and i18n, and the limit shows one.
  EXPECT_TRUE(ready.screen.ends_with("\nshowing 1 of 2 (--limit)\n")) << ready.screen;
}

TEST(TerminalView, StalledIsATableWithRelativeTimes) {
  Workspace w;
  // Nobody claims as idler, so this attempt stays unclaimed and can count as stalled.
  MustVantry(w.db, {"dispatch", "--run", "r", "--task", "spare", "--to", "idler"});
  // Slightly longer than the 1s threshold passed below, so the dispatch is old enough when stalled
  // looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto run = RunInTerminal(kVantry, {"--db", w.db, "--no-color", "stalled", "--run", "r", "--older-than", "1s"});
  ASSERT_EQ(run.exit_code, 0) << run.screen;
  // Anchored at the start: unlike status, this listing has no summary above its header.
  EXPECT_TRUE(std::regex_search(run.screen, std::regex("^TASK +OWNER +ATTEMPT +THREAD +STALLED +SINCE +TITLE\n")))
      << run.screen;
  EXPECT_TRUE(std::regex_search(
      run.screen, std::regex("\nspare +idler +1 +thr_[0-9a-f]{32} +not claimed +" + kRecent + " +Spare task\n")))
      << run.screen;
  EXPECT_EQ(run.screen.find('\t'), std::string::npos) << run.screen;
  // A pipe keeps the tab-separated line with the full time.
  auto plain = Vantry(w.db, {"stalled", "--run", "r", "--older-than", "1s"});
  // The match spans the whole output and allows just the two tabs written here, so a second
  // tab-separated line, for example for draft, would fail it.
  EXPECT_TRUE(std::regex_match(plain.out, std::regex("spare\tidler\tnot claimed since \\d{4}-\\d\\d-\\d\\dT[^\t]+\n")))
      << plain.out;
}

TEST(TerminalView, ShowPrintsEachMessageWithItsBody) {
  Workspace w;
  auto run = RunInTerminal(kInbox, {"--db", w.db, "--no-color", "show", "--thread", w.draft_thread});
  ASSERT_EQ(run.exit_code, 0);
  // The head of the view gives the subject, then one line with id, state, sender and receiver, and
  // priority.
  EXPECT_NE(run.screen.find("Draft the notes\n" + w.draft_thread + "  blocked  vantry -> writer  priority normal"),
            std::string::npos)
      << run.screen;
  EXPECT_TRUE(std::regex_search(run.screen, std::regex("\ntask  vantry -> writer  " + kRecent + "\n"))) << run.screen;
  // The writer's blocked update appears as a question to vantry. Its summary is indented by two
  // spaces and, after an empty line, both body lines by four, so the indent applies to each line
  // and not just the first.
  EXPECT_TRUE(std::regex_search(
      run.screen, std::regex("\nquestion  writer -> vantry  " + kRecent + "\n  Which version\\?\n\n    Line one\n    Line two\n")))
      << run.screen;
}

TEST(TerminalView, JsonOnATerminalIsTheSameEnvelope) {
  Workspace w;
  auto file = Inbox(w.db, {"fetch", "--agent", "bob", "--json"});
  // Runs without --no-color, so colour codes or a table on the terminal would break the equality
  // with the captured output.
  auto tty = RunInTerminal(kInbox, {"--db", w.db, "fetch", "--agent", "bob", "--json"});
  EXPECT_EQ(tty.screen, file.out);
}

TEST(TerminalView, ColourFollowsNoColorTheColourFlagsAndDumbTerminals) {
  Workspace w;
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> flags;
    // The cases fix the precedence: --color=always beats NO_COLOR and TERM=dumb, and a --no-color
    // after it beats --color=always. The empty case starts from a known state because
    // RunInTerminal removes NO_COLOR and sets TERM.
    bool colour;
  } cases[] = {
      {{}, {}, true},
      {{"NO_COLOR=1"}, {}, false},
      {{"NO_COLOR="}, {}, true},  // set but empty counts as unset
      {{"TERM=dumb"}, {}, false},
      {{}, {"--no-color"}, false},
      {{}, {"--no-color=false"}, true},
      {{}, {"--color=never"}, false},
      {{}, {"--color", "auto"}, true},
      {{"NO_COLOR=1"}, {"--color=always"}, true},
      {{"TERM=dumb"}, {"--color=always"}, true},
      {{}, {"--color=always", "--no-color"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--db", w.db, "status", "--run", "r"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = RunInTerminal(kVantry, args, OnTerminal::Both, c.env);
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_EQ(HasEscape(run.screen), c.colour) << ::testing::PrintToString(c.env) << run.screen;
    EXPECT_NE(run.screen.find("OWNER"), std::string::npos);  // the view stays, only colour goes
  }
  auto coloured = RunInTerminal(kVantry, {"--db", w.db, "status", "--run", "r"});
  // Code 33 is yellow and 0 resets; the reset directly after the word keeps the colour out of the
  // next cell.
  EXPECT_NE(coloured.screen.find("\x1b[33mblocked\x1b[0m"), std::string::npos) << coloured.screen;

  // Through a pipe: the plain lines, unless --color=always asks for the
  // coloured view (for less -R); --json is never coloured.
  auto piped = Vantry(w.db, {"status", "--run", "r", "--color=always"});
  EXPECT_NE(piped.out.find("\x1b[33mblocked\x1b[0m"), std::string::npos) << piped.out;
  EXPECT_NE(piped.out.find("OWNER"), std::string::npos) << piped.out;
  // Away from a terminal, auto must give the same bytes as passing no flag.
  EXPECT_EQ(Vantry(w.db, {"status", "--run", "r", "--color=auto"}).out, Vantry(w.db, {"status", "--run", "r"}).out);
  auto json = Vantry(w.db, {"status", "--run", "r", "--color=always", "--json"});
  EXPECT_FALSE(HasEscape(json.out)) << json.out;
  EXPECT_EQ(json.Json()["ok"], true);
  auto bad = Vantry(w.db, {"status", "--run", "r", "--color=sometimes"});
  // An unknown value is refused with exit code 30 and the list of choices, rather than treated as
  // auto.
  EXPECT_EQ(bad.exit_code, 30) << bad.err;
  EXPECT_NE(bad.err.find("use one of auto, always, never"), std::string::npos) << bad.err;
}

TEST(TerminalView, TextFromTheDatabaseCannotSteerTheTerminal) {
  TempDir dir;
  std::string db = dir / "coord.db";
  // The sequence in the body would clear the screen if it reached the terminal raw.
  SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "plain title", "--body", "\x1b[2Jcleared?"});
  // A subject is one line and the programs refuse control characters in it;
  // a database written by other means may still hold them.
  ShellSql(db, "UPDATE threads SET subject = 'evil \x1b]0;owned\x07 title';");
  auto run = RunInTerminal(kInbox, {"--db", db, "--no-color", "fetch", "--agent", "bob"});
  EXPECT_FALSE(HasEscape(run.screen)) << run.screen;
  // Each control character becomes one space. ESC and BEL each sit beside an ordinary space, hence
  // the double spaces, and the rest of the sequence stays as harmless visible text.
  EXPECT_NE(run.screen.find("evil  ]0;owned  title"), std::string::npos) << run.screen;
}

// Waiting commands say on standard error what they wait for while they wait,
// and take the line away when they end; standard output keeps its lines.
TEST(TerminalView, WaitingCommandsShowAStatusLineOnlyOnATerminal) {
  Workspace w;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string status;   // what the status line says
    // On timeout vantry wait exits 0 and reports on standard output, while the two inbox commands
    // exit 10 and leave it empty. The thread bob already has does not end the watch.
    int exit_code;
    std::string out;      // standard output, not a terminal
  } cases[] = {
      {kVantry, {"wait", "--run", "r", "--after-event", "1000", "--timeout-seconds", "1"},
       "waiting for task_ready,task_blocked,task_done,task_failed on run r after event 1000 since ", 0,
       "wait timed out after event 1000\n"},
      {kInbox, {"wait-reply", "--thread", w.draft_thread, "--timeout-seconds", "1"},
       "waiting for a reply (answer,control,result) on thread " + w.draft_thread + " since ", 10, ""},
      {kInbox, {"watch", "--agent", "bob", "--timeout-seconds", "1"},
       "watching for pending,blocked,done,failed threads of bob since ", 10, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--db", w.db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Only standard error is the terminal, so run.screen holds the status line and run.other the
    // standard output.
    auto run = RunInTerminal(c.program, args, OnTerminal::StderrOnly);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.screen;
    EXPECT_EQ(run.other, c.out);
    // rfind from position 0 is a prefix test: the first thing on the terminal must be a return to
    // column one, an erase of the line, and then the status.
    ASSERT_EQ(run.screen.rfind("\r\x1b[2K" + c.status, 0), 0u) << run.screen;
    // " since " is 7 characters long, so the rest begins at the clock time.
    std::string after_status = run.screen.substr(run.screen.find(" since ") + 7);
    // The time must be followed directly by another return and erase, which takes the status line
    // away.
    EXPECT_TRUE(std::regex_search(after_status, std::regex("^\\d\\d:\\d\\d:\\d\\d\r\x1b\\[2K"))) << after_status;
    if (c.exit_code == 10) {
      // The inbox commands write their timeout message to standard error after the status line, so
      // it remains on the screen.
      EXPECT_NE(after_status.find("timeout\n"), std::string::npos) << after_status;
    }
    // Not a terminal: nothing extra on standard error.
    auto plain = RunProgram(c.program, args);
    EXPECT_EQ(plain.exit_code, c.exit_code);
    EXPECT_EQ(plain.out, c.out);
    EXPECT_EQ(plain.err.find("waiting"), std::string::npos) << plain.err;
  }
}

}  // namespace
}  // namespace e2e
