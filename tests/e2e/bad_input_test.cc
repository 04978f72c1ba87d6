// What a careless or hostile caller sends: text that is not UTF-8, control
// characters in one-line values, very long values, integers past 64 bits,
// zero and negative durations, body files that are not files of text, and
// database paths that are not databases. Each gets a clear error with its
// code, and nothing is written.
//
// The text and integer cases walk every command and flag the programs' own
// help lists, so a flag added later is covered without touching this file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "engine.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

struct FlagInfo {
  std::string name;
  std::string type;  // "string", "stringArray", "int", "int64", "" for a switch
};

struct CommandInfo {
  std::string binary;
  std::vector<std::string> path;  // {"council", "start"}
  std::vector<FlagInfo> flags;    // local and global
  std::string Name() const {
    std::string s;
    for (const auto& p : path) s += (s.empty() ? "" : " ") + p;
    return s;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The runnable commands below `path` and their flags, read from --help.
void CollectCommands(const std::string& binary, std::vector<std::string> path, std::vector<CommandInfo>* out) {
  std::vector<std::string> args = path;
  args.push_back("--help");
  auto help = RunProgram(binary, args);
  ASSERT_EQ(help.exit_code, 0) << help.err;
  enum { kNone, kCommands, kFlags } section = kNone;
  std::vector<std::string> children;
  CommandInfo info{binary, path, {}};
  for (const auto& line : Lines(help.out)) {
    if (line == "Available Commands:") {
      section = kCommands;
    } else if (line == "Flags:" || line == "Global Flags:") {
      section = kFlags;
    } else if (line.empty()) {
      if (section == kCommands) section = kNone;
    } else if (section == kCommands && line.starts_with("  ")) {
      std::string name = line.substr(2, line.find(' ', 2) - 2);
      if (name != "help" && name != "completion") children.push_back(name);
    } else if (section == kFlags && line.starts_with("      --")) {
      std::istringstream words(line.substr(8));
      FlagInfo f;
      words >> f.name;
      std::string type;
      words >> type;
      if (type == "string" || type == "stringArray" || type == "int" || type == "int64") f.type = type;
      info.flags.push_back(f);
    }
  }
  if (children.empty()) {
    out->push_back(std::move(info));
    return;
  }
  for (const auto& child : children) {
    auto next = path;
    next.push_back(child);
    CollectCommands(binary, next, out);
  }
}

std::vector<CommandInfo> AllCommands() {
  std::vector<CommandInfo> all;
  CollectCommands(kInbox, {}, &all);
  CollectCommands(kVantry, {}, &all);
  return all;
}

// A database with a thread, a run and a task, so that commands which would
// otherwise stop at "not found" get as far as their input allows.
struct Populated {
  TempDir dir;
  std::string db = dir / "c.db";
  Populated() {
    EXPECT_EQ(Inbox(db, {"init"}).exit_code, 0);
    EXPECT_EQ(Inbox(db, {"send", "--from", "lead", "--to", "w", "--thread", "t1", "--subject", "s"}).exit_code, 0);
    EXPECT_EQ(Vantry(db, {"run", "init", "--run", "r1", "--goal", "g"}).exit_code, 0);
    EXPECT_EQ(Vantry(db, {"task", "add", "--run", "r1", "--task", "k1", "--title", "t"}).exit_code, 0);
  }
};

RunResult RunCommand(const CommandInfo& c, const std::string& db, const std::vector<std::string>& extra,
                     const std::string& cwd = "") {
  std::vector<std::string> args = c.path;
  if (!db.empty()) args.insert(args.end(), {"--db", db});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("--json");
  return RunProgram(c.binary, args, cwd);
}

std::string ErrorMessage(const RunResult& r) {
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("error")) return "<no envelope: " + r.out + r.err + ">";
  return j["error"]["message"].get<std::string>();
}

// The flags whose values may span lines and hold control characters: bodies,
// reasons, goals, prompts, JSON, a land's check command, a task's verify
// commands, a runner's agent command and a drive's notifier and answerer.
// Every other text flag is one line.
bool IsFreeText(const CommandInfo& c, const std::string& flag) {
  static const std::set<std::string> anywhere = {
      "body", "reason", "payload-json", "acceptance-json", "artifact-metadata-json", "goal", "target", "check",
      "verify", "exec", "notify", "answer-exec"};
  if (anywhere.count(flag)) return true;
  return flag == "summary" && (c.Name() == "run init" || c.Name() == "task add" || c.Name() == "task set");
}

TEST(BadInput, TextThatIsNotUtf8OrHoldsControlCharactersIsRefusedInEveryTextFlag) {
  Populated p;
  const std::string before = DatabaseSnapshot(p.db);
  struct Value {
    std::string text;
    bool one_line_only;  // refused only where the flag is one line
    std::string reason;
  } values[] = {
      {"ab\xff", false, "not valid UTF-8 at byte 2"},
      {"\xc3(", false, "not valid UTF-8 at byte 0"},         // a cut two-byte sequence
      {"\xed\xa0\x80", false, "not valid UTF-8 at byte 0"},  // an encoded surrogate
      {"\xc0\xaf", false, "not valid UTF-8 at byte 0"},      // an overlong "/"
      {"x\x01y", true, "control character U+0001 at byte 1"},
      {"line\nbreak", true, "control character U+000A at byte 4"},
      {"tab\there", true, "control character U+0009 at byte 3"},
      {"\x1b[2J", true, "control character U+001B at byte 0"},  // a terminal escape
      {"\xc2\x9b"
       "2J",
       true, "control character U+009B at byte 0"},  // its one-byte C1 form
      {"del\x7f", true, "control character U+007F at byte 3"},
  };
  int checked = 0;
  for (const auto& c : AllCommands()) {
    for (const auto& f : c.flags) {
      if (f.type != "string" && f.type != "stringArray") continue;
      const std::string flag = "--" + f.name;
      for (size_t i = 0; i < std::size(values); ++i) {
        const Value& v = values[i];
        // Under the sanitizers a run costs several times as much; one bad
        // encoding and one control character per flag walk the same path.
        if (kSanitized && i % 5 != 0) continue;
        if (v.one_line_only && IsFreeText(c, f.name)) continue;
        std::vector<std::string> extra = {flag, v.text};
        // A bad --db must not create a file anywhere: run with no other --db.
        auto r = f.name == "db" ? RunCommand(c, "", extra, p.dir.path()) : RunCommand(c, p.db, extra);
        const std::string where = c.Name() + " " + flag + " " + ::testing::PrintToString(v.text);
        EXPECT_EQ(r.exit_code, 30) << where << r.out << r.err;
        EXPECT_EQ(ErrorMessage(r), "invalid argument for \"" + flag + "\" flag: " + v.reason) << where;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, kSanitized ? 100 : 500);  // the walk found the commands and their flags
  EXPECT_EQ(DatabaseSnapshot(p.db), before);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(p.dir.path())) files.insert(e.path().filename());
  const std::set<std::string> want =
      OnPostgres() ? std::set<std::string>{} : std::set<std::string>{"c.db", "c.db-shm", "c.db-wal"};
  EXPECT_EQ(files, want);
}

TEST(BadInput, FreeTextKeepsItsControlCharactersAndOutputsEscapeThem) {
  Populated p;
  const std::string body = "line one\n\tindented \x1b[31mred\x1b[0m\r\n";
  auto r = Inbox(
      p.db, {"reply", "--thread", "t1", "--from", "w", "--to", "lead", "--summary", "log", "--body", body, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.Json()["data"]["message"]["body"], body);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // escaped as \u001b in the JSON
  auto shown = Inbox(p.db, {"show", "--thread", "t1", "--json"});
  EXPECT_EQ(shown.Json()["data"]["messages"].back()["body"], body);
}

TEST(BadInput, EnvironmentDefaultsAreCheckedLikeFlags) {
  Populated p;
  const std::string before = DatabaseSnapshot(p.db);
  struct Case {
    std::string variable, value, reason;
  } cases[] = {
      {"INBOX_AGENT", "w\xff", "not valid UTF-8 at byte 1"},
      {"INBOX_AGENT", "w\nx", "control character U+000A at byte 1"},
      {"COORD_DB", p.dir / "x\x01.db", "control character U+0001 at byte " + std::to_string(p.dir.path().size() + 2)},
  };
  for (const auto& c : cases) {
    auto r = e2e::Finish(Start(kInbox, {"fetch", "--json"}, p.dir.path(), {c.variable + "=" + c.value}));
    EXPECT_EQ(r.exit_code, 30) << c.variable << r.err;
    EXPECT_EQ(ErrorMessage(r), "invalid value in $" + c.variable + " for \"--" +
                                   (c.variable == "COORD_DB" ? "db" : "agent") + "\": " + c.reason);
  }
  EXPECT_EQ(DatabaseSnapshot(p.db), before);
  EXPECT_FALSE(fs::exists(p.dir / ".agents"));
}

TEST(BadInput, IntegersPastSixtyFourBitsAreRefusedInEveryIntegerFlag) {
  Populated p;
  const std::string before = DatabaseSnapshot(p.db);
  int checked = 0;
  for (const auto& c : AllCommands()) {
    for (const auto& f : c.flags) {
      if (f.type != "int" && f.type != "int64") continue;
      for (std::string value : {"18446744073709551616", "-9223372036854775809", "99999999999999999999999999"}) {
        auto r = RunCommand(c, p.db, {"--" + f.name, value});
        const std::string where = c.Name() + " --" + f.name + " " + value;
        EXPECT_EQ(r.exit_code, 30) << where << r.err;
        EXPECT_TRUE(ErrorMessage(r).starts_with("invalid argument \"" + value + "\" for \"--" + f.name + "\" flag:"))
            << where << ": " << ErrorMessage(r);
        EXPECT_NE(ErrorMessage(r).find("value out of range"), std::string::npos) << where;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 20);
  EXPECT_EQ(DatabaseSnapshot(p.db), before);
}

TEST(BadInput, ValuesOfHundredsOfKilobytesAreStoredWholeOrRefusedQuickly) {
  // One argument can hold at most 128 KiB on Linux; a megabyte only arrives
  // through a file (see the body limits test for sizes up to 16 MiB).
  Populated p;
  const std::string big(120 * 1024, 's');
  auto sent = Inbox(p.db, {"send", "--from", big, "--to", "w", "--subject", big, "--summary", big, "--body", big,
                           "--payload-json", "\"" + big + "\"", "--json"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err.substr(0, 300);
  const auto message = sent.Json()["data"]["message"];
  EXPECT_EQ(message["from_agent"], big);
  EXPECT_EQ(message["summary"], big);
  EXPECT_EQ(message["body"], big);
  EXPECT_EQ(message["payload_json"], big);

  // A bad byte at the end of a long value: the error names the place and
  // does not repeat the value.
  const std::string before = DatabaseSnapshot(p.db);
  auto refused = Inbox(p.db, {"send", "--from", "a", "--to", "w", "--subject", big + "\xff", "--json"});
  EXPECT_EQ(refused.exit_code, 30);
  EXPECT_EQ(ErrorMessage(refused),
            "invalid argument for \"--subject\" flag: not valid UTF-8 at byte " + std::to_string(big.size()));
}

TEST(BadInput, ZeroAndNegativeDurationsMeanTheDocumentedDefaults) {
  Populated p;
  // A lease of zero or fewer seconds is the default lease of 900 seconds.
  for (const std::string seconds : {"0", "-5"}) {
    ASSERT_EQ(
        Inbox(p.db, {"send", "--from", "lead", "--to", "w", "--thread", "l" + seconds, "--subject", "s"}).exit_code, 0);
    auto claimed =
        Inbox(p.db, {"claim", "--agent", "w", "--thread", "l" + seconds, "--lease-seconds", seconds, "--json"});
    ASSERT_EQ(claimed.exit_code, 0) << claimed.err;
    EXPECT_EQ(QueryScalar(p.db,
                          "SELECT CAST(round((julianday(expires_at) - julianday(claimed_at)) * 86400) AS "
                          "INTEGER) FROM leases WHERE thread_id = 'l" +
                              seconds + "'"),
              "900")
        << seconds;
  }
  // A listing limit of zero or less lists the default number.
  for (const std::string limit : {"0", "-3"}) {
    auto listed = Inbox(p.db, {"list", "--limit", limit, "--json"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.Json()["data"]["threads"].size(), 3u) << limit;
  }
  // A time-out of zero or less waits with no deadline: still waiting after
  // half a second, woken by the reply.
  for (const std::string seconds : {"0", "-1"}) {
    auto waiter = Start(kInbox, {"--db", p.db, "--agent", "lead", "wait-reply", "--thread", "t1", "--timeout-seconds",
                                 seconds, "--kinds", "answer", "--json"});
    usleep(500 * 1000);
    ASSERT_EQ(Inbox(p.db, {"reply", "--thread", "t1", "--from", "w", "--to", "lead", "--summary", "ok"}).exit_code, 0);
    auto woke = Finish(waiter);
    EXPECT_EQ(woke.exit_code, 0) << seconds << woke.err;
  }
  // A stall age must be a positive duration with a unit; zero with a unit
  // counts everything pending.
  struct Age {
    std::string text;
    int exit_code;
  } ages[] = {{"0", 30}, {"-5m", 30}, {"-", 30}, {"1.5h", 30}, {"9999999999h", 30}, {"0s", 10}, {"90s", 10}};
  for (const auto& a : ages) {
    auto r = Vantry(p.db, {"stalled", "--run", "r1", "--older-than=" + a.text, "--json"});
    EXPECT_EQ(r.exit_code, a.exit_code) << a.text << r.err;
    if (a.exit_code == 30) {
      EXPECT_EQ(ErrorMessage(r), "older-than must be a duration such as 90s, 10m, 2h or 1h30m, not \"" + a.text + "\"");
    }
  }
}

TEST(BadInput, BodyFilesThatAreNotTextFilesAreRefused) {
  Populated p;
  const std::string before = DatabaseSnapshot(p.db);
  { std::ofstream(p.dir / "binary") << std::string("ok\0\xff\xfe", 5); }
  struct Case {
    std::string path, message;
  } cases[] = {
      {p.dir / "binary", "body-file is not valid UTF-8 at byte 3"},
      {p.dir / "missing", "failed to read body-file"},
      {p.dir.path(), "failed to read body-file"},
      {"/dev/zero", "body is larger than 16777216 bytes (16 MiB)"},
  };
  for (const auto& c : cases) {
    for (auto args : std::vector<std::vector<std::string>>{
             {"inbox", "send", "--from", "a", "--to", "w", "--subject", "s"},
             {"inbox", "reply", "--thread", "t1", "--from", "w", "--to", "lead", "--summary", "s"},
             {"vantry", "answer", "--run", "r1", "--task", "k1"},
         }) {
      const std::string binary = args[0] == "inbox" ? kInbox : kVantry;
      args.erase(args.begin());
      args.insert(args.begin(), {"--db", p.db});
      args.insert(args.end(), {"--body-file", c.path, "--json"});
      auto r = RunProgram(binary, args);
      EXPECT_EQ(r.exit_code, 30) << args[2] << " " << c.path << r.err;
      EXPECT_EQ(ErrorMessage(r), c.message) << args[2] << " " << c.path;
    }
  }
  EXPECT_EQ(DatabaseSnapshot(p.db), before);
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// "--db" followed by a variable that happens to be empty must not fall back
// on some other database: the command line named none.
TEST(BadInput, AnEmptyDatabaseTargetIsRefusedBeforeAnythingIsOpened) {
  TempDir dir;
  const std::string refusal = "--db is empty: name a SQLite file path or a postgres:// URI";
  for (const auto& given : std::vector<std::vector<std::string>>{{"--db", ""}, {"--db="}, {"--db", "  "}}) {
    for (const auto& [program, command] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {kInbox, {"init"}},
             {kInbox, {"send", "--from", "a", "--to", "b", "--subject", "s"}},
             {kInbox, {"list"}},
             {kVantry, {"where"}},
             {kVantry, {"status", "--run", "r"}},
         }) {
      std::vector<std::string> args = given;
      args.insert(args.end(), command.begin(), command.end());
      const std::string name = CommandLine(program, args);
      auto text = RunProgram(program, args, dir.path());
      EXPECT_EQ(text.exit_code, 30) << name;
      EXPECT_EQ(text.out, "") << name;
      EXPECT_EQ(text.err, refusal + "\n") << name;
      args.push_back("--json");
      auto json = RunProgram(program, args, dir.path());
      EXPECT_EQ(json.exit_code, 30) << name;
      EXPECT_EQ(json.err, "") << name;
      EXPECT_EQ(json.Json()["error"]["code"], "invalid_input") << name;
      EXPECT_EQ(json.Json()["error"]["message"], refusal) << name;
    }
  }
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(BadInput, DatabasePathsThatAreNotDatabasesFailWithoutChangingAFile) {
  SKIP_ON_SERVER("paths that are not database files");
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // readable by the unprivileged user below
  // A real database, checkpointed into one file, to copy and damage.
  const std::string good = dir / "good.db";
  ASSERT_EQ(Inbox(good, {"init"}).exit_code, 0);
  ASSERT_EQ(Inbox(good, {"send", "--from", "a", "--to", "b", "--subject", "s"}).exit_code, 0);
  ShellSql(good, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;");
  const std::string image = FileBytes(good);
  auto write = [&](const std::string& name, const std::string& bytes, mode_t mode) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    ::chmod((dir / name).c_str(), mode);
    return dir / name;
  };
  fs::create_directory(dir / "folder");
  struct Case {
    std::string path, message;
    bool unprivileged = false;  // run as "nobody", for whom the file is read-only
  } cases[] = {
      {dir / "folder", "open sqlite database: unable to open database file"},
      {write("text.db", "this is not a database\n", 0644),
       "apply pragma \"PRAGMA journal_mode = WAL;\": file is not a database"},
      {write("cut.db", image.substr(0, image.size() / 2), 0644),
       "apply pragma \"PRAGMA journal_mode = WAL;\": database disk image is malformed"},
      {write("header.db", image.substr(0, 50), 0644),
       "apply pragma \"PRAGMA journal_mode = WAL;\": database disk image is malformed"},
      {write("readonly.db", image, 0444),
       "apply pragma \"PRAGMA journal_mode = WAL;\": attempt to write a readonly database", true},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    const bool is_dir = fs::is_directory(c.path);
    const std::string bytes = is_dir ? "" : FileBytes(c.path);
    const auto entries = Entries(dir.path());
    for (auto args : std::vector<std::vector<std::string>>{
             {"send", "--from", "a", "--to", "b", "--subject", "s"},
             {"list"},
             {"init"},
         }) {
      args.insert(args.begin(), {"--db", c.path});
      args.push_back("--json");
      if (c.unprivileged && root) {
        // Root writes any file: drop to "nobody" so that the mode counts.
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", kInbox});
      }
      auto r = c.unprivileged && root ? RunTool([&] {
        std::vector<std::string> argv = {"setpriv"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }())
                                      : RunProgram(kInbox, args);
      const std::string where = c.path + " " + args[args.size() - 2];
      EXPECT_EQ(r.exit_code, 50) << where << r.out << r.err;
      EXPECT_EQ(r.Json()["error"]["code"], "internal_error") << where;
      EXPECT_EQ(ErrorMessage(r), c.message) << where;
    }
    if (is_dir) {
      EXPECT_TRUE(Entries(c.path).empty());
    } else {
      EXPECT_EQ(FileBytes(c.path), bytes) << c.path;
    }
    EXPECT_EQ(Entries(dir.path()), entries) << c.path;  // no -wal, -shm or -journal left
  }
}

}  // namespace
}  // namespace e2e
