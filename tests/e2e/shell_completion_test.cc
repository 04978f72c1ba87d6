// The completion scripts the build installs, loaded in the shells they are
// for: bash calls the completion function it registered, fish answers
// `complete -C`, and zsh completes for real on a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "harness.h"
#include "inbox_cli_helpers.h"
#include "terminal_run.h"
#include "engine.h"

namespace e2e {
namespace {

const std::string& kShare = kShellFilesDir;

std::string BinDir() { return kInbox.substr(0, kInbox.rfind('/')); }
std::string PathWithPrograms() { return "PATH=" + BinDir() + ":" + std::string(getenv("PATH")); }

bool Installed(const std::string& shell) { return RunTool({"sh", "-c", "command -v " + shell}).exit_code == 0; }

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line.substr(0, line.find('\t')));
  return out;
}

// A database with two threads, a run "r" with tasks "build" and "bench",
// and a second run.
struct Completion {
  TempDir dir;
  std::string db = dir / "coord.db";
  std::string thread;
  Completion() {
    thread = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "Fix login"});
    MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"});
    MustVantry(db, {"run", "init", "--run", "second", "--goal", "g"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "build", "--title", "Build it"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", "bench", "--title", "Measure it"});
    std::ofstream(dir / "notes.md") << "notes\n";
  }
};

// Cases shared by bash and fish: a command line up to the cursor and the
// candidates the shell must offer.
struct Case {
  std::string line;
  std::set<std::string> want;
};

std::vector<Case> Cases(const Completion& c) {
  std::string db = c.db;
  return {
      {"inbox fe", {"fetch"}},
      {"inbox wa", {"wait-reply", "watch"}},
      {"vantry wh", {"where", "why"}},
      {"inbox ne", {"next"}},
      {"inbox next --print ", {"thread", "worktree", "json"}},
      {"vantry task a", {"add"}},
      {"vantry council ", {"report", "start", "tally", "wait"}},
      {"vantry completion ", {"bash", "fish", "zsh"}},
      {"inbox claim --th", {"--thread"}},
      {"inbox --json claim --lease", {"--lease-seconds"}},
      {"inbox update --status ", {"in_progress", "blocked"}},
      {"inbox fetch --status c", {"claimed", "cancelled"}},
      {"inbox send --kind q", {"question"}},
      {"vantry task add --priority ", {"low", "normal", "high"}},
      {"vantry graph --format ", {"text", "mermaid", "dot"}},
      {"vantry wait --for task_d", {"task_dispatched", "task_done", "task_dependency_added"}},
      // Live values from the database the line names.
      {"inbox --db " + db + " show --thread ", {c.thread}},
      {"vantry --db " + db + " graph --run ", {"r", "second"}},
      {"vantry dispatch --db " + db + " --run r --task b", {"build", "bench"}},
      {"vantry dep add --db " + db + " --run r --task build --depends-on ", {"build", "bench"}},
      // File names for the flags that take a path.
      {"inbox send --body-file " + c.dir.path() + "/no", {c.dir.path() + "/notes.md"}},
      {"inbox done --artifact " + c.dir.path() + "/no", {c.dir.path() + "/notes.md"}},
      {"vantry retry --body-file " + c.dir.path() + "/no", {c.dir.path() + "/notes.md"}},
      {"vantry --db " + c.dir.path() + "/coord.d", {db}},
      // No database there: no values, and no file created by pressing Tab.
      {"inbox --db " + c.dir.path() + "/none/x.db show --thread ", {}},
  };
}

std::set<std::string> BashComplete(const std::string& line, const std::vector<std::string>& env = {}) {
  std::string program = line.substr(0, line.find(' '));
  std::string script = kShare + "/bash-completion/completions/" + program;
  // Words as bash splits them; a trailing space starts an empty word.
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  if (line.back() == ' ') words.push_back("");
  std::vector<std::string> argv = {
      "bash", "--norc", "--noprofile", "-c",
      "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));"
      " fn=$(complete -p \"$1\" | awk '{print $3}'); \"$fn\"; printf '%s\\n' \"${COMPREPLY[@]}\"",
      "bash", script};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<std::string> full_env = {PathWithPrograms()};
  full_env.insert(full_env.end(), env.begin(), env.end());
  auto r = RunProgram(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), "", full_env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "") << line;
  return Lines(r.out);
}

TEST(ShellCompletion, Bash) {
  SKIP_ON_SERVER("the shells complete the --db path typed on the line");
  if (!Installed("bash")) GTEST_SKIP() << "bash is not installed";
  Completion c;
  for (const auto& k : Cases(c)) EXPECT_EQ(BashComplete(k.line), k.want) << k.line;
  auto top = BashComplete("inbox ");
  EXPECT_TRUE(top.contains("completion") && top.contains("wait-reply") && top.contains("show"));
  EXPECT_FALSE(top.contains("__complete") || top.contains("__manpage"));  // hidden
  // A leaf with no subcommands offers its flags.
  EXPECT_TRUE(BashComplete("inbox renew ").contains("--lease-seconds"));
  // The database may come from the environment, as for the programs.
  EXPECT_EQ(BashComplete("vantry status --run s", {"COORD_DB=" + c.db}), std::set<std::string>{"second"});
  struct stat st;
  EXPECT_NE(stat((c.dir / "none").c_str(), &st), 0);
}

TEST(ShellCompletion, Fish) {
  SKIP_ON_SERVER("the shells complete the --db path typed on the line");
  if (!Installed("fish")) GTEST_SKIP() << "fish is not installed";
  Completion c;
  auto complete = [&](const std::string& line) {
    std::string program = line.substr(0, line.find(' '));
    std::string script = kShare + "/fish/vendor_completions.d/" + program + ".fish";
    auto r = RunProgram("fish", {"--no-config", "-c", "source $argv[1]; complete -C$argv[2]", script, line}, "",
                        {PathWithPrograms()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "") << line;
    return r.out;
  };
  for (const auto& k : Cases(c)) EXPECT_EQ(Lines(complete(k.line)), k.want) << k.line;
  // fish shows the help text beside each candidate.
  EXPECT_NE(complete("inbox fe").find("fetch\tList candidate threads for an agent"), std::string::npos);
  std::string runs = complete("vantry --db " + c.db + " graph --run r");
  EXPECT_NE(runs.find("r\tready: g"), std::string::npos) << runs;
  EXPECT_EQ(Lines(complete("inbox fetch --status=pe")), std::set<std::string>{"--status=pending"});
}

// zsh completes for real: the test types a partial line and Tab into an
// interactive zsh, then a key bound to a widget that writes the edited line
// to a file.
TEST(ShellCompletion, Zsh) {
  SKIP_ON_SERVER("the shells complete the --db path typed on the line");
  if (!Installed("zsh")) GTEST_SKIP() << "zsh is not installed";
  Completion c;
  std::string result = c.dir / "line";
  TerminalSession zsh({"zsh", "-f", "-i"}, {PathWithPrograms(), "HOME=" + c.dir.path()}, c.dir.path());
  ASSERT_TRUE(zsh.started());
  zsh.Type("fpath=(" + kShare + "/zsh/vendor-completions $fpath); autoload -Uz compinit; compinit -u -D\n");
  zsh.Type("show-line() { print -r -- \"$BUFFER\" >| " + result + "; BUFFER=; }; zle -N show-line; bindkey '^X' show-line\n");
  zsh.Type("print READY-$((40 + 2))\n");
  ASSERT_TRUE(zsh.WaitFor("READY-42")) << zsh.output();

  auto complete = [&](const std::string& typed) {
    unlink(result.c_str());
    zsh.Type(typed + "\t");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    zsh.Type("\x18");
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(result);
      std::string line;
      if (std::getline(in, line)) return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::string("<no line>");
  };
  struct ZshCase {
    std::string typed, completed;
  } cases[] = {
      {"inbox fe", "inbox fetch "},
      {"vantry task a", "vantry task add "},
      {"inbox claim --th", "inbox claim --thread "},
      {"inbox update --status b", "inbox update --status blocked "},
      {"vantry graph --format m", "vantry graph --format mermaid "},
      {"inbox --db " + c.db + " show --thread thr", "inbox --db " + c.db + " show --thread " + c.thread + " "},
      {"vantry --db " + c.db + " ready --run s", "vantry --db " + c.db + " ready --run second "},
      {"vantry --db " + c.db + " dispatch --run r --task bu", "vantry --db " + c.db + " dispatch --run r --task build "},
      {"inbox send --body-file " + c.dir.path() + "/no", "inbox send --body-file " + c.dir.path() + "/notes.md "},
  };
  for (const auto& k : cases) EXPECT_EQ(complete(k.typed), k.completed) << zsh.output();
}

}  // namespace
}  // namespace e2e
