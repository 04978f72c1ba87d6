/*
 * Tests the way from the raw words of a command line to values, errors and help text. Most parser
 * tests build a new tree with TestRoot, give it a vector of words and compare the result or the
 * exact error text. ParseCommandLine is tested alone for words and values, and ReadCommandLine
 * where required flags and vocabularies must be checked after it. The later tests cover the JSON
 * flag, error codes, comma lists, bodies and durations, and the last one sends seeded random lines
 * through parsing, help and error rendering.
 */
#include "cli/frame/parser.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/strings.h"
#include "cli/frame/execute.h"
#include "cli/frame/inputs.h"

namespace cli {
namespace {

// Each call builds a separate tree, so a test may change its flags without affecting another test.
// leaf has to be added first, because several tests reach it as root->children[0]; a command added
// before it would make them change or print the wrong one.
std::unique_ptr<Command> TestRoot() {
  auto root = std::make_unique<Command>("prog", "Test program");
  AddDatabaseFlags(*root);
  FlagSpec agent;
  agent.name = "agent";
  agent.help = "Agent identity";
  // Only the root's agent flag names the variable. The local agent flag of leaf, which shadows it,
  // has no env until a test sets one.
  agent.env = "PARSER_TEST_AGENT";
  root->persistent_flags.push_back(agent);
  auto leaf = std::make_unique<Command>("leaf", "A leaf");
  leaf->Required("thread", "Thread ID").Required("summary", "Summary").String("kind", "Kind", "task");
  leaf->Int("limit", "Limit", 20).Int64("after-event", "Cursor").Bool("unread", "Unread");
  leaf->StringArray("artifact", "Artifact").String("agent", "Local agent");
  leaf->action = [](Invocation&) -> Status { return {}; };
  root->Add(std::move(leaf));
  // group gets no action, unlike leaf and inner, so a line that stops at it shows help.
  auto group = std::make_unique<Command>("group", "A group");
  auto inner = std::make_unique<Command>("inner", "Inner leaf");
  inner->action = [](Invocation&) -> Status { return {}; };
  group->Add(std::move(inner));
  root->Add(std::move(group));
  return root;
}

TEST(Parser, FlagsAnywhereWithValuesDefaultsAndRepeats) {
  auto root = TestRoot();
  // leaf declares neither --db nor --json, so both come from the root, one given before the
  // subcommand and one after it. 0x10 is read by its base prefix and gives 16. The -5 after
  // --after-event is its value, not a shorthand flag, and "a,b" stays one item because only
  // repeating the flag adds items.
  auto line = ParseCommandLine(*root, {"--db", "x.db", "leaf", "--limit=0x10", "--artifact", "a,b", "--json",
                                       "--artifact", "c", "--after-event", "-5", "--agent", "bob"});
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(line->command->name, "leaf");
  EXPECT_FALSE(line->show_help);
  EXPECT_EQ(line->values.GetString("db"), "x.db");
  EXPECT_EQ(line->values.GetInt("limit"), 16);
  EXPECT_EQ(line->values.GetInt("after-event"), -5);
  EXPECT_TRUE(line->values.GetBool("json"));
  EXPECT_EQ(line->values.GetStrings("artifact"), (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(line->values.GetString("kind"), "task");
  // Changed tells a given value from a default: kind reads as "task" here although the line never
  // names it.
  EXPECT_FALSE(line->values.Changed("kind"));
  EXPECT_EQ(line->values.GetString("agent"), "bob");  // the local flag shadows the global one
  EXPECT_FALSE(line->values.GetBool("unread"));
}

TEST(Parser, DoubleDashEndsFlagsAndJsonFalseParses) {
  auto root = TestRoot();
  // A bool flag takes its value only after "=", since a separate word would be refused as a stray
  // one. The final "--" is not itself a word, so leaf accepts the line.
  auto line = ParseCommandLine(*root, {"leaf", "--json=0", "--"});
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_FALSE(line->values.GetBool("json"));
  EXPECT_TRUE(line->values.Changed("json"));
}

TEST(Parser, ErrorMessages) {
  auto root = TestRoot();
  // "lef" is one letter short of leaf and brings a suggestion, while "zzzzzz" is close to nothing
  // and brings none. In -hq the h is a known shorthand, yet the line still fails on q, so asking
  // for help does not hide a bad flag beside it.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool usage;
  } cases[] = {
      {{"lef"}, "unknown command \"lef\" for \"prog\"\n\nDid you mean this?\n\tleaf\n", true},
      {{"zzzzzz"}, "unknown command \"zzzzzz\" for \"prog\"", true},
      {{"leaf", "--nope"}, "unknown flag: --nope", true},
      {{"leaf", "--limit", "abc"},
       "invalid argument \"abc\" for \"--limit\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax", true},
      {{"leaf", "--limit=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--limit\" flag: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range",
       true},
      {{"leaf", "--unread=yes"},
       "invalid argument \"yes\" for \"--unread\" flag: strconv.ParseBool: parsing \"yes\": invalid syntax", true},
      {{"leaf", "--limit"}, "flag needs an argument: --limit", true},
      {{"leaf", "-q"}, "unknown shorthand flag: 'q' in -q", true},
      {{"leaf", "-hq"}, "unknown shorthand flag: 'q' in -q", true},
      {{"leaf", "---x"}, "bad flag syntax: ---x", true},
      {{"leaf", "--=x"}, "bad flag syntax: --=x", true},
      {{"group", "inr"}, "unknown command \"inr\" for \"prog group\"\n\nDid you mean this?\n\tinner\n", true},
  };
  for (const auto& c : cases) {
    auto line = ParseCommandLine(*root, c.args);
    // The assertion leaves the test at the first line that parses, so error() is read only from a
    // failed result.
    ASSERT_FALSE(line) << c.message;
    EXPECT_EQ(line.error().message, c.message);
    EXPECT_EQ(line.error().Is(ErrorKind::Usage), c.usage) << c.message;
  }
}

// A word the command does not take is refused, however it sits among the
// flags; a flag's value word is never one.
TEST(Parser, LeafCommandsTakeNoWords) {
  auto root = TestRoot();
  // An empty string and a lone "-" count as words, and after "--" so does "--kind". In the case
  // with --agent --limit the second is the value of the first, so --limit is not missing an
  // argument there.
  struct Case {
    std::vector<std::string> args;
    bool refused;
    std::string stray;
  } cases[] = {
      {{"leaf", "carol"}, true, "carol"},
      {{"leaf", "--limit", "5", "carol", "--unread"}, true, "carol"},
      {{"leaf", "--unread", "carol"}, true, "carol"},
      {{"leaf", "--kind=task", "-"}, true, "-"},
      {{"leaf", ""}, true, ""},
      {{"leaf", "--", "--kind"}, true, "--kind"},
      {{"group", "inner", "x"}, true, "x"},
      {{"leaf", "--kind", "carol", "--agent", "--limit"}, false, ""},  // values that look like words or flags
      {{"leaf", "carol", "--help"}, false, ""},                         // help is shown instead
  };
  // args[1] labels a failure, so each case needs at least two words.
  for (const auto& c : cases) {
    auto line = ParseCommandLine(*root, c.args);
    if (!c.refused) {
      EXPECT_TRUE(line) << c.args[1] << ": " << line.error().message;
      continue;
    }
    ASSERT_FALSE(line) << c.args[1];
    // The message names the command by its full path from the root. The first word is enough to
    // pick it, because each refused case is about leaf or group inner.
    std::string path = c.args[0] == "group" ? "prog group inner" : "prog leaf";
    EXPECT_EQ(line.error().message, "unknown argument " + Quote(c.stray) + " for " + Quote(path) +
                                        ": the command takes flags only (see " + Quote(path + " --help") + ")");
    EXPECT_TRUE(line.error().Is(ErrorKind::Usage));
  }
}

// A flag with a fixed vocabulary takes a blank value (the command's default)
// or its words; a list flag each of its items.
TEST(Parser, VocabularyFlagsRefuseOtherWords) {
  auto root = TestRoot();
  Command& leaf = *root->children[0];
  leaf.String("status", "Statuses").String("priority", "Priority").String("note-kind", "Kind");
  // The three rules differ in what they compare. List splits at commas, trims and skips blank
  // items, so " open , ,shut" passes; One trims but takes the value whole, so "low,high" is
  // refused; Offered refuses nothing, so "anything" passes. Case matters, as "Open" shows. The {}
  // in a custom message becomes the quoted word.
  leaf.Choices("status", {"open", "shut"}, ChoiceRule::List)
      .Choices("priority", {"low", "high"}, ChoiceRule::One, "priority {} is not low or high")
      .Choices("note-kind", {"plain"}, ChoiceRule::Offered);
  // ReadCommandLine also checks required flags, so the accepted cases would fail without --thread
  // and --summary.
  std::vector<std::string> base = {"leaf", "--thread", "t", "--summary", "s"};
  struct Case {
    std::vector<std::string> flags;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"--status", " open , ,shut", "--priority", " high ", "--note-kind", "anything"}, ""},
      {{"--status", "  ", "--priority", ""}, ""},
      {{"--status", "open,shutt"}, "invalid input: unknown --status value \"shutt\"; use one of open, shut"},
      {{"--status", "Open"}, "invalid input: unknown --status value \"Open\"; use one of open, shut"},
      {{"--priority", "urgent"}, "invalid input: priority \"urgent\" is not low or high"},
      {{"--priority", "low,high"}, "invalid input: priority \"low,high\" is not low or high"},
  };
  for (const auto& c : cases) {
    auto args = base;
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto line = ReadCommandLine(*root, args);
    if (c.error.empty()) {
      EXPECT_TRUE(line) << c.flags[1] << ": " << line.error().message;
      continue;
    }
    ASSERT_FALSE(line) << c.flags[1];
    EXPECT_EQ(line.error().message, c.error);
    EXPECT_TRUE(line.error().Is(ErrorKind::InvalidInput));
  }
}

TEST(Parser, EnvironmentGivesDefaultsAndFlagsWin) {
  auto root = TestRoot();
  root->children[0]->LocalFlag("agent")->env = "PARSER_TEST_AGENT";
  // The three parses run under different values of the variable, and the same tree gives "bob"
  // first and an empty value later, so the environment must be read at each parse. The variable is
  // removed before the first assertion, because a failed ASSERT returns at once and would leave it
  // set for later tests.
  setenv("PARSER_TEST_AGENT", "bob", 1);
  auto from_env = ParseCommandLine(*root, {"leaf"});
  // An empty value given on the line still beats "bob" from the environment.
  auto from_flag = ParseCommandLine(*root, {"leaf", "--agent", ""});
  setenv("PARSER_TEST_AGENT", "", 1);
  auto empty_env = ParseCommandLine(*root, {"leaf"});
  unsetenv("PARSER_TEST_AGENT");
  ASSERT_TRUE(from_env && from_flag && empty_env);
  EXPECT_EQ(from_env->values.GetString("agent"), "bob");
  EXPECT_FALSE(from_env->values.Changed("agent"));  // a default, not a given flag
  EXPECT_EQ(from_flag->values.GetString("agent"), "");
  EXPECT_EQ(empty_env->values.GetString("agent"), "");
  // The variable is unset by now, so the hint in the help shows the name held by the flag, not a
  // current value.
  std::string help = HelpText(*root->children[0]);
  EXPECT_NE(help.find("Local agent [$PARSER_TEST_AGENT]"), std::string::npos) << help;
  EXPECT_NE(help.find("Thread ID (required)"), std::string::npos) << help;
}

TEST(Parser, RequiredFlagsListedInNameOrder) {
  auto root = TestRoot();
  auto line = ParseCommandLine(*root, {"leaf"});
  ASSERT_TRUE(line);
  // Parsing succeeds with both flags missing; only this check refuses the line. TestRoot declares
  // thread before summary, so the expected text also proves that the names are sorted and not
  // listed as declared.
  auto st = CheckRequiredFlags(*line);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "required flag(s) \"summary\", \"thread\" not set");
  EXPECT_TRUE(st.error().Is(ErrorKind::Usage));
  // An explicitly empty value counts as given.
  line = ParseCommandLine(*root, {"leaf", "--thread", "", "--summary="});
  ASSERT_TRUE(line);
  EXPECT_TRUE(CheckRequiredFlags(*line));
}

// Asking for help lifts the required-flag check but not the parsing: leaf --help is read without
// --thread, while --limit x still fails with --help behind it.
TEST(Parser, ReadingALineChecksRequiredFlagsUnlessItAsksForHelpOrTheVersion) {
  auto root = TestRoot();
  AddTerminalFlags(*root);
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: read
    // The defaults let a case leave out trailing fields, so one that names neither expects both to
    // be false.
    bool help = false, version = false;
  } cases[] = {
      {{"leaf"}, "required flag(s) \"summary\", \"thread\" not set"},
      {{"leaf", "--thread", "t", "--summary", "s"}, ""},
      {{"leaf", "--help"}, "", true},
      {{"help", "leaf"}, "", true},
      {{"--version"}, "", true, true},                     // the root only groups others; the version wins
      {{"leaf", "--version"}, "unknown flag: --version"},  // the root's flag only
      {{"leaf", "--limit", "x", "--help"},
       "invalid argument \"x\" for \"--limit\" flag: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto line = ReadCommandLine(*root, c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(line) << c.args[0];
      EXPECT_EQ(line.error().message, c.error);
      EXPECT_TRUE(line.error().Is(ErrorKind::Usage));
      continue;
    }
    ASSERT_TRUE(line) << line.error().message;
    EXPECT_EQ(line->show_help, c.help);
    EXPECT_EQ(line->show_version, c.version);
  }
}

TEST(Parser, HelpForGroupsFlagsAndHelpCommand) {
  auto root = TestRoot();
  // The empty line selects the root, which only groups others, and so does group; both show help
  // without being asked. The other two lines ask for it by flag and by command.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"group"}, {"leaf", "--help"}, {"help", "leaf"}}) {
    auto line = ParseCommandLine(*root, args);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->show_help);
  }
  // The help command follows the words after it down the tree, so the selected command is inner
  // and not help or group.
  auto line = ParseCommandLine(*root, {"help", "group", "inner"});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->command->name, "inner");
  std::string help = HelpText(*root->children[0]);
  EXPECT_NE(help.find("Usage:\n  prog leaf [flags]"), std::string::npos) << help;
  EXPECT_NE(help.find("--kind string"), std::string::npos);
  EXPECT_NE(help.find("(default \"task\")"), std::string::npos);
  EXPECT_NE(help.find("Global Flags:"), std::string::npos);
  EXPECT_NE(help.find("(default \".agents/coord.db\")"), std::string::npos);
}

// The cases expect a scan of the raw words that knows nothing of other flags or of "--", so --json
// counts even as the value of --db. The first --json word decides: "--json=false", "--json" gives
// false. Only the exact text false turns it off, so --json=0 is true here although the parser
// reads it as false.
TEST(Frame, HasJsonFlag) {
  struct Case {
    std::vector<std::string> args;
    bool json;
  } cases[] = {
      {{"send", "--json"}, true},      {{"--json=true"}, true},          {{"--json=false"}, false},
      {{"--json=0"}, true},            {{"--json=FALSE"}, true},         {{"--json="}, true},
      {{"--jsonx"}, false},            {{"--", "--json"}, true},         {{"--json=false", "--json"}, false},
      {{"--db", "--json"}, true},      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasJsonFlag(c.args), c.json) << ::testing::PrintToString(c.args);
}

TEST(Frame, ClassificationTable) {
  // The second field is the code a program reports for a lease conflict, and the only one on which
  // the two tables differ. Exit codes do not depend on the program, so ExitCodeForError takes just
  // the error and gives 20 for that conflict in both.
  Program inbox{nullptr, "lease_conflict"};
  Program vantry{nullptr, "conflict"};
  struct Case {
    Error err;
    std::string inbox_code, vantry_code;
    int exit_code;
  } cases[] = {
      {NoMatchingWorkError("no matching work"), "no_matching_work", "no_matching_work", 10},
      {Wrap("lease conflict", KindError(ErrorKind::LeaseConflict)), "lease_conflict", "conflict", 20},
      {KindError(ErrorKind::RunNotFound, "r1"), "not_found", "not_found", 40},
      {KindError(ErrorKind::TaskNotFound, "r1/t1"), "not_found", "not_found", 40},
      {KindError(ErrorKind::ThreadNotFound, "t"), "not_found", "not_found", 40},
      {KindError(ErrorKind::MessageNotFound, "m"), "not_found", "not_found", 40},
      {KindError(ErrorKind::InvalidInput, "x"), "invalid_input", "invalid_input", 30},
      {KindError(ErrorKind::InvalidState, "x"), "invalid_state", "invalid_state", 30},
      {KindError(ErrorKind::NoActiveLease), "invalid_state", "invalid_state", 30},
      {NewError("required flag(s) \"to\" not set", ErrorKind::Usage), "invalid_input", "invalid_input", 30},
      {NewError("insert event: disk I/O error"), "internal_error", "internal_error", 50},
      // A command error wins over the sentinel it wraps, and its message is shown alone.
      {InvalidInputError("repo-path must point to a Git worktree", KindError(ErrorKind::ThreadNotFound)),
       "invalid_input", "invalid_input", 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorCodeForError(inbox, c.err), c.inbox_code) << c.err.message;
    EXPECT_EQ(ErrorCodeForError(vantry, c.err), c.vantry_code) << c.err.message;
    EXPECT_EQ(ExitCodeForError(c.err), c.exit_code) << c.err.message;
  }
  // Shown leaves out the wrapped cause, here the text about opening x.
  EXPECT_EQ(InvalidInputError("failed to read body-file", NewError("open x: No such file")).Shown(),
            "failed to read body-file");
}

TEST(Inputs, CommaListsAndBodies) {
  // Items are trimmed and blank ones dropped, but duplicates and order are kept.
  EXPECT_EQ(SplitCommaList(" a, ,b ,, "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitCommaList("   ").empty());
  EXPECT_EQ(SplitCommaList("x,x"), (std::vector<std::string>{"x", "x"}));

  // A body keeps its outer spaces, unlike list items, and giving neither source yields an empty
  // body and no error.
  EXPECT_EQ(*ResolveBodyValue("  hi ", ""), "  hi ");
  EXPECT_EQ(*ResolveBodyValue("", ""), "");
  // The file does not exist, yet the error is about the two sources, so that check comes before
  // the file is read.
  auto both = ResolveBodyValue("a", "/does/not/exist");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Shown(), "body and body-file are mutually exclusive");
  auto missing = ResolveBodyValue("", "/does/not/exist");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Shown(), "failed to read body-file");
  EXPECT_EQ(ExitCodeForError(missing.error()), 30);
  // On Linux a directory can be opened for reading but the read fails, so this covers a failure
  // later than the missing file does.
  auto dir = ResolveBodyValue("", "/tmp");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Shown(), "failed to read body-file");
}

TEST(Inputs, Durations) {
  struct Case {
    std::string text;
    int64_t seconds;  // -1: refused
  };
  // A single number may reach 999999999 whatever its unit, so 1000000000s is refused though
  // 999999999d is a far longer time. The total may reach 999999999 * 86400 = 86399999913600
  // seconds, so one more second is refused as well. Spaces are allowed around the text but not
  // between groups.
  std::vector<Case> cases = {
      {"90s", 90},
      {"10m", 600},
      {"2h", 7200},
      {"1d", 86400},
      {" 1h30m ", 5400},
      {"0s", 0},
      {"1m1s", 61},
      {"999999999s", 999999999},
      {"", -1},
      {"10", -1},
      {"m", -1},
      {"10x", -1},
      {"-5m", -1},
      {"1.5h", -1},
      {"1h 30m", -1},
      {"10M", -1},
      {"1000000000s", -1},
      {"999999999d", int64_t{999999999} * 86400},
      {"999999999d1s", -1},
  };
  // Repeated groups add up; enough of them once ran the sum past the end of
  // the range (signed overflow) instead of failing.
  std::string many;
  // Each group adds about 8.64e13 seconds, so 120000 of them come to about 1.04e19, past the
  // int64_t maximum of about 9.22e18. Fewer than about 106752 groups would not reach it.
  for (int i = 0; i < 120000; ++i) many += "999999999d";
  cases.push_back({many, -1});
  for (const auto& c : cases) {
    auto d = ParseDuration("older-than", c.text);
    if (c.seconds < 0) {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().Shown(), "older-than must be a duration such as 90s, 10m, 2h or 1h30m, not " + Quote(c.text));
      EXPECT_EQ(ExitCodeForError(d.error()), 30);
    } else {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->count(), c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace cli

namespace cli {
namespace {

// Random command lines over a vocabulary of tricky words: parsing, help and
// error rendering must never crash, and every failure must classify.
TEST(Parser, RandomCommandLinesNeverCrash) {
  // The words mix valid flags, broken forms and bytes that are not valid UTF-8. The last two
  // numbers sit at the edge of int64_t: the negative one just fits, the positive one is one too
  // large.
  const std::vector<std::string> words = {
      "leaf", "group", "inner", "help", "--help", "-h", "-hh", "--", "-", "", "--db", "--json", "--json=x",
      "--limit", "--limit=", "--limit=-0b101", "--limit=1_0", "--limit=_1", "--after-event", "--unread=t",
      "--artifact", "--thread", "--summary=", "---", "--=", "-x", "-h=1", "x", "\xff\xfe", "--agent",
      "--nope=1", "=", "--kind", "0x", "-9223372036854775808", "9223372036854775808"};
  auto root = TestRoot();
  // The fixed seed makes a failing round repeatable, and unsigned arithmetic wraps instead of
  // overflowing.
  unsigned seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  std::ostringstream sink;
  Program program{nullptr, "lease_conflict"};
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string> args;
    // This gives 0 to 6 words, so the empty line is covered too.
    size_t n = next() % 7;
    for (size_t i = 0; i < n; ++i) args.push_back(words[next() % words.size()]);
    auto line = ParseCommandLine(*root, args);
    if (!line) {
      RenderError(program, sink, sink, OutputFormatOf(args), line.error());
      // Nothing has run yet, so each failure must come from the input and give 30; 50 would mean
      // an unclassified error.
      EXPECT_EQ(ExitCodeForError(line.error()), 30) << line.error().message;
      continue;
    }
    if (line->show_help) {
      sink << HelpText(*line->command);
    } else {
      (void)CheckRequiredFlags(*line);
    }
  }
}

}  // namespace
}  // namespace cli
