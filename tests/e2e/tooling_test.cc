// What makes the programs pleasant to pick up: --version, help that marks
// required flags and shows examples and environment variables, suggestions
// for mistyped subcommands, defaults from the environment, and the manual
// pages the build writes from the command tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "fixtures.h"
#include "harness.h"
#include "inbox_cli_helpers.h"
#include "engine.h"

namespace e2e {
namespace {

// The man page test appends /man/man1/ and the program name with ".1" to this directory.
const std::string& kShare = kShellFilesDir;

TEST(Tooling, VersionOfBothPrograms) {
  for (const auto& [program, name] : {std::pair{kInbox, "inbox"}, std::pair{kVantry, "vantry"}}) {
    auto r = RunProgram(program, {"--version"});
    EXPECT_EQ(r.exit_code, 0);
    // regex_match must consume the whole output, so an extra line before or after the version
    // fails. The revision is optional because a build outside a git checkout has none; when
    // present it is exactly 12 lowercase hex digits, as in "inbox version 1.2.3 (rev
    // 0123456789ab)".
    EXPECT_TRUE(std::regex_match(r.out, std::regex(std::string(name) + R"( version \d+\.\d+\.\d+( \(rev [0-9a-f]{12}\))?\n)")))
        << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Built in a git checkout: the revision is a commit of that checkout.
  if (RunTool({"git", "-C", kSourceDir, "rev-parse", "HEAD"}).exit_code == 0) {
    std::smatch m;
    // The output needs a named string that outlives the search: m stores iterators into it, and
    // m[1] is read two statements later.
    std::string version = RunProgram(kInbox, {"--version"}).out;
    ASSERT_TRUE(std::regex_search(version, m, std::regex(R"(\(rev ([0-9a-f]{12})\))"))) << version;
    // cat-file -e succeeds if the object exists, and ^{commit} makes it fail for an abbreviation
    // that names a blob or tree. The revision is not compared with HEAD, so a binary built a few
    // commits ago still passes.
    EXPECT_EQ(RunTool({"git", "-C", kSourceDir, "cat-file", "-e", m[1].str() + "^{commit}"}).exit_code, 0) << version;
  }
}

TEST(Tooling, HelpMarksRequiredFlagsAndNamesTheEnvironment) {
  auto send = RunProgram(kInbox, {"send", "--help"});
  // " +" leaves the column widths free, while the newlines at both ends pin the whole line. For
  // --subject below, the newline straight after the description shows that an optional flag
  // carries no "(required)" mark.
  EXPECT_TRUE(std::regex_search(send.out, std::regex("\n +--to string +Receiving agent \\(required\\)\n"))) << send.out;
  EXPECT_TRUE(std::regex_search(send.out, std::regex("\n +--subject string +Thread subject\n"))) << send.out;
  EXPECT_TRUE(std::regex_search(send.out, std::regex("\n +--agent string +Agent identity \\[\\$INBOX_AGENT\\]\n")));
  // The three raw literals join into one pattern. Since "." does not match a newline, the
  // description, the default and the variable must all stand on one help line, in that order.
  EXPECT_TRUE(std::regex_search(
      send.out, std::regex(R"(--db string +The database: a SQLite file path or a postgres:// URI\. Without it, )"
                           R"(\$COORD_DB; else the nearest .agents/coord.db .*; else a new one here )"
                           R"(\(default ".agents/coord.db"\) \[\$COORD_DB\])")))
      << send.out;
  auto fetch = RunProgram(kInbox, {"fetch", "--help"});
  EXPECT_NE(fetch.out.find("Assigned agent filter [$INBOX_AGENT]"), std::string::npos) << fetch.out;
  auto status = RunProgram(kVantry, {"status", "--help"});
  EXPECT_NE(status.out.find("Run ID (required)"), std::string::npos);
  EXPECT_NE(status.out.find("[$COORD_DB]"), std::string::npos);
}

TEST(Tooling, NewcomersCommandsHaveExamples) {
  // A command path is a list of words, because "run init" has to reach the program as two separate
  // arguments.
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {kInbox, {"fetch"}},        {kInbox, {"claim"}},        {kInbox, {"update"}},     {kInbox, {"done"}},
      {kInbox, {"wait-reply"}},   {kVantry, {"run", "init"}}, {kVantry, {"task", "add"}}, {kVantry, {"dep", "add"}},
      {kVantry, {"dispatch"}},    {kVantry, {"wait"}},        {kVantry, {"answer"}},    {kVantry, {"graph"}},
      {kInbox, {"next"}},         {kVantry, {"why"}},
  };
  for (const auto& [program, path] : commands) {
    std::vector<std::string> args = path;
    args.push_back("--help");
    auto r = RunProgram(program, args);
    std::string name = program == kInbox ? "inbox" : "vantry";
    std::string joined;
    for (const auto& p : path) joined += " " + p;
    size_t at = r.out.find("\nExamples:\n");
    // This has to be an ASSERT: the substr below starts at this position and would throw if it
    // were npos.
    ASSERT_NE(at, std::string::npos) << r.out;
    // Each example runs the command it documents.
    std::string examples = r.out.substr(at, r.out.find("\n\nFlags:") - at);
    // joined starts with a space, which substr(1) drops. For {"run", "init"} the pattern is "\n
    // vantry (--agent \w+ )?run init ", so a line must start with the command, optionally after a
    // global --agent, and go on with at least one more argument. One matching line is enough.
    std::regex runs_it("\n  " + name + " (--agent \\w+ )?" + joined.substr(1) + " ");
    EXPECT_TRUE(std::regex_search(examples, runs_it)) << examples;
  }
}

TEST(Tooling, MistypedSubcommandsAreSuggestedAtAnyDepth) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    // The complete error output, compared for equality. The powershell case therefore also proves
    // that a word with no close neighbour gets no "Did you mean this?" block.
    std::string message;
  } cases[] = {
      {kVantry, {"task", "ad"}, "unknown command \"ad\" for \"vantry task\"\n\nDid you mean this?\n\tadd\n\n"},
      {kVantry, {"council", "tall", "--run", "x"},
       "unknown command \"tall\" for \"vantry council\"\n\nDid you mean this?\n\ttally\n\n"},
      {kVantry, {"rnu"}, "unknown command \"rnu\" for \"vantry\"\n\nDid you mean this?\n\trun\n\n"},
      {kInbox, {"completion", "powershell"}, "unknown command \"powershell\" for \"inbox completion\"\n"},
  };
  for (const auto& c : cases) {
    auto r = RunProgram(c.program, c.args);
    EXPECT_EQ(r.exit_code, 30);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
  // With --json the same mistake has to surface as an error object with a stable code, which
  // scripts can test instead of the text.
  auto json = RunProgram(kVantry, {"task", "ad", "--json"});
  EXPECT_EQ(json.Json()["error"]["code"], "invalid_input");
  // A group alone still shows its help.
  auto group = RunProgram(kVantry, {"task"});
  EXPECT_EQ(group.exit_code, 0);
  EXPECT_NE(group.out.find("Available Commands:\n  add"), std::string::npos) << group.out;
}

TEST(Tooling, AgentAndDatabaseFromTheEnvironmentAndFlagsWin) {
  // The expectations below compare the printed path with the exact file name, which holds only
  // when the database is a local file.
  SKIP_ON_SERVER("the database path the programs print");
  TempDir dir;
  std::string db = dir / "env.db";
  std::string other = dir / "other.db";
  // COORD_DB feeds both programs.
  auto init = RunProgram(kInbox, {"init"}, dir.path(), {"COORD_DB=" + db});
  EXPECT_EQ(init.out, "initialized database: " + db + "\n");
  EXPECT_EQ(RunProgram(kVantry, {"run", "init", "--run", "r", "--goal", "g"}, dir.path(), {"COORD_DB=" + db}).exit_code,
            0);
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM runs"), "1");
  // The flag wins over the variable.
  EXPECT_EQ(RunProgram(kInbox, {"init", "--db", other}, dir.path(), {"COORD_DB=" + db}).out,
            "initialized database: " + other + "\n");
  // An empty variable is no default.
  EXPECT_EQ(RunProgram(kInbox, {"init"}, dir.path(), {"COORD_DB="}).out, "initialized database: .agents/coord.db\n");

  // One thread for each of two recipients: whichever agent filter is in force shows in the single
  // thread that fetch prints.
  std::string bob_thread = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "for bob"});
  std::string carol_thread = SendThread(db, {"--from", "alice", "--to", "carol", "--subject", "for carol"});
  const std::vector<std::string> as_bob = {"COORD_DB=" + db, "INBOX_AGENT=bob"};
  auto fetch = RunProgram(kInbox, {"fetch"}, "", as_bob);
  EXPECT_EQ(fetch.out, bob_thread + "\tpending\tfor bob\n");
  // INBOX_AGENT still says bob here, so carol's thread proves that the flag wins. The flag is
  // tried before the subcommand and, in the next check, after it.
  EXPECT_EQ(RunProgram(kInbox, {"--agent", "carol", "fetch"}, "", as_bob).out,
            carol_thread + "\tpending\tfor carol\n");
  EXPECT_EQ(RunProgram(kInbox, {"fetch", "--agent", "carol"}, "", as_bob).out, carol_thread + "\tpending\tfor carol\n");
  // The identity acts: claim needs no --agent, and send uses it as the sender.
  auto claim = RunProgram(kInbox, {"claim", "--thread", bob_thread, "--json"}, "", as_bob);
  ASSERT_EQ(claim.exit_code, 0) << claim.out;
  // The lease row is read directly, because it records under which identity the claim was made.
  EXPECT_EQ(QueryScalar(db, "SELECT agent_id FROM leases WHERE thread_id = '" + bob_thread + "'"), "bob");
  auto sent = RunProgram(kInbox, {"send", "--to", "alice", "--subject", "hi", "--json"}, "", as_bob);
  EXPECT_EQ(sent.Json()["data"]["thread"]["created_by"], "bob");
}

// The man page covers every command and flag that help lists, the exit
// codes, the environment and examples, and man renders it without a warning.
TEST(Tooling, QuietPrintsOnlyTheNewId) {
  TempDir dir;
  const std::string db = dir / "coord.db";
  // Checks that a command succeeded silently and printed exactly one line, then returns that line
  // without its newline. A trailing newline plus a newline count of 1 rules out a second line. On
  // empty output the check fails, size() - 1 wraps to a huge length and substr clamps it, so the
  // result is an empty string and not an exception.
  auto one_line = [](const RunResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("\n") && std::count(r.out.begin(), r.out.end(), '\n') == 1) << r.out;
    return r.out.substr(0, r.out.size() - 1);
  };
  EXPECT_EQ(one_line(Vantry(db, {"run", "init", "--run", "r", "--goal", "g", "-q"})), "r");
  EXPECT_EQ(one_line(Vantry(db, {"task", "add", "--quiet", "--run", "r", "--task", "a", "--title", "A"})), "a");
  const std::string thread = one_line(Vantry(db, {"dispatch", "--run", "r", "--task", "a", "--to", "w", "-q"}));
  EXPECT_TRUE(std::regex_match(thread, std::regex("thr_[0-9a-f]{32}"))) << thread;
  // The task has a single attempt at this point, so no attempt number is needed. After the retry
  // there are two, and the query below has to ask for attempt_no = 2.
  EXPECT_EQ(QueryScalar(db, "SELECT thread_id FROM task_attempts WHERE task_id = 'a'"), thread);
  MustInbox(db, {"claim", "--agent", "w", "--thread", thread});
  MustInbox(db, {"fail", "--agent", "w", "--thread", thread, "--summary", "broke"});
  // The worker's failure is recorded on the thread; reconcile carries it over to the task, and the
  // retry that follows depends on that.
  MustVantry(db, {"reconcile", "--run", "r"});
  const std::string retried = one_line(Vantry(db, {"retry", "--run", "r", "--task", "a", "--to", "w", "-q"}));
  EXPECT_EQ(QueryScalar(db, "SELECT thread_id FROM task_attempts WHERE task_id = 'a' AND attempt_no = 2"), retried);
  const std::string sent = one_line(Inbox(db, {"send", "-q", "--from", "a", "--to", "b", "--subject", "s"}));
  EXPECT_EQ(QueryScalar(db, "SELECT subject FROM threads WHERE thread_id = '" + sent + "'"), "s");
  EXPECT_EQ(one_line(Vantry(db, {"council", "start", "--run", "c", "--target", "the plan", "-q"})), "c");
  // --json wins over -q; -q=false is the usual text; other letters stay unknown.
  EXPECT_EQ(Vantry(db, {"task", "add", "--run", "r", "--task", "b", "--title", "B", "-q", "--json"}).Json()["ok"], true);
  // An explicit false must behave as if the flag were absent and bring back the full sentence.
  EXPECT_EQ(Vantry(db, {"task", "add", "--run", "r", "--task", "c", "--title", "C", "-q=false"}).out,
            "added task c to run r\n");
  auto unknown = Vantry(db, {"task", "add", "--run", "r", "--task", "d", "--title", "D", "-x"});
  EXPECT_EQ(unknown.exit_code, 30);
  EXPECT_NE(unknown.err.find("unknown shorthand flag: 'x' in -x"), std::string::npos) << unknown.err;
  EXPECT_EQ(Vantry(db, {"status", "--run", "r", "-q"}).exit_code, 30);  // only commands that create take it
  EXPECT_NE(RunProgram(kVantry, {"task", "add", "--help"}).out.find("  -q, --quiet "), std::string::npos);
}

TEST(Tooling, ManPagesCoverTheCommandTree) {
  // "command -v" is a shell builtin, so it has to go through sh.
  if (RunTool({"sh", "-c", "command -v man"}).exit_code != 0) GTEST_SKIP() << "man is not installed";
  for (const auto& [program, name] : {std::pair{kInbox, "inbox"}, std::pair{kVantry, "vantry"}}) {
    std::string page = kShare + "/man/man1/" + std::string(name) + ".1";
    // -l renders the given file instead of looking up an installed page. The cat pager keeps man
    // from waiting for a key, the width of 200 keeps long lines from wrapping in the middle of a
    // searched phrase, and the C locale keeps the output independent of the user's language.
    auto man = RunProgram("man", {"-l", page}, "", {"MANPAGER=cat", "MANWIDTH=200", "LC_ALL=C"});
    ASSERT_EQ(man.exit_code, 0) << man.err;
    EXPECT_EQ(man.err, "");
    const std::string& text = man.out;
    // The newlines on both sides require the heading to fill a line of its own at the left margin;
    // the same words inside a paragraph do not count.
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "GLOBAL FLAGS", "COMMANDS", "ENVIRONMENT",
                                "EXIT STATUS", "EXAMPLES", "FILES"})
      EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos) << section;
    // Exactly seven spaces must precede the code, so "0" cannot match the end of "10", and a
    // description starting with a capital must follow.
    for (const char* code : {"0", "10", "20", "30", "40", "50"})
      EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\n {7}") + code + " +[A-Z]"))) << code << text;
    EXPECT_NE(text.find("COORD_DB"), std::string::npos);
    if (std::string(name) == "inbox") {
      EXPECT_NE(text.find("INBOX_AGENT"), std::string::npos);
    }

    // Walk the help of every command: each must appear with all its flags.
    std::vector<std::vector<std::string>> pending = {{}};
    int commands = 0;
    // A depth-first walk with pending as its stack. It starts from the empty path, which is the
    // program itself; a group pushes its subcommands, and a command without subcommands is checked
    // against the page.
    while (!pending.empty()) {
      // This is a copy, since pop_back destroys the element.
      auto path = pending.back();
      pending.pop_back();
      auto args = path;
      args.push_back("--help");
      std::string help = RunProgram(program, args).out;
      std::string joined = name;
      for (const auto& p : path) joined += " " + p;
      size_t list = help.find("Available Commands:\n");
      if (list != std::string::npos) {
        // 20 is the length of "Available Commands:\n", so reading starts at the first listed
        // command and stops at the blank line after the list.
        std::istringstream in(help.substr(list + 20));
        for (std::string line; std::getline(in, line) && !line.empty();) {
          // Cuts the name out of an indented row: in "  add   Text" the next space is at 5, and 5
          // - 2 = 3 characters from position 2 give "add".
          std::string sub = line.substr(2, line.find(' ', 2) - 2);
          if (sub == "help") continue;
          auto next = path;
          next.push_back(sub);
          pending.push_back(next);
        }
        continue;
      }
      ++commands;
      EXPECT_NE(text.find("\n   " + joined + "\n"), std::string::npos) << joined;
      // Anchoring at the start of a line keeps flags that a description merely mentions out of the
      // result. The group captures the name without its dashes.
      std::regex flag(R"(\n +(?:-h, )?--([a-z-]+))");
      for (std::sregex_iterator it(help.begin(), help.end(), flag), end; it != end; ++it)
        if ((*it)[1] != "help") {
          // The whole page is searched, so a flag listed once under GLOBAL FLAGS satisfies each
          // command whose help shows it.
          EXPECT_NE(text.find("--" + (*it)[1].str()), std::string::npos) << joined << " --" << (*it)[1];
        }
    }
    // Guards the walk itself: if the help layout changed and no subcommands were parsed, the
    // checks above would pass without having looked at much.
    EXPECT_GT(commands, 10);
  }
}

}  // namespace
}  // namespace e2e
