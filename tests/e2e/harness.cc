#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "db/db.h"
#include "engine.h"

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;

const std::string kInbox = INBOX_BIN, kVantry = VANTRY_BIN;
const std::string kInboxFaulty = INBOX_FAULTY_BIN, kVantryFaulty = VANTRY_FAULTY_BIN;
const std::string kShellFilesDir = SHELL_FILES_DIR, kSourceDir = SOURCE_DIR;

nlohmann::json RunResult::Json() const {
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "stdout is not JSON: " << out << "\nstderr: " << err;
  return parsed;
}

TempDir::TempDir(const std::string& parent) {
  std::string tmpl = ((parent.empty() ? fs::temp_directory_path() : fs::path(parent)) / "coord-e2e-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for the child until the deadline; its wait status, or nothing when
// it is still running then. A pidfd lets poll wake at the exit itself.
std::optional<int> WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  while (true) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) close(pidfd);
      return std::nullopt;
    }
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left.count(), 5)));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return status;
}

std::string NewOutputPath(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("coord-") + tag + "-XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd >= 0) close(fd);
  return tmpl;
}

// The variables of the live ScopedChildVariables, oldest first.
std::vector<std::string>& ScopedChildVariables() {
  static std::vector<std::string> variables;
  return variables;
}

}  // namespace

ScopedChildVariable::ScopedChildVariable(std::string assignment) : assignment_(std::move(assignment)) {
  ScopedChildVariables().push_back(assignment_);
}

ScopedChildVariable::~ScopedChildVariable() {
  auto& variables = ScopedChildVariables();
  variables.erase(std::find(variables.begin(), variables.end(), assignment_));
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto remove = [&](const std::string& name) {
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
  };
  remove("INBOX_AGENT");
  remove("COORD_DB");
  std::vector<std::string> all = ScopedChildVariables();
  all.insert(all.end(), changes.begin(), changes.end());
  for (const auto& change : all) {
    size_t eq = change.find('=');
    remove(change.substr(0, eq));
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

std::string CommandLine(const std::string& binary, const std::vector<std::string>& args) {
  std::string line = binary;
  for (const auto& a : args) {
    if (!a.empty() && a.find_first_of(" \t\n'\"\\$`*?;&|<>()") == std::string::npos) {
      line += " " + a;
      continue;
    }
    line += " '";
    for (char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "'";
  }
  return line;
}

Background Start(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                 const std::vector<std::string>& env, ProcessGroup group) {
  Background bg;
  bg.out_path = NewOutputPath("out");
  bg.err_path = NewOutputPath("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, bg.out_path.c_str(), O_WRONLY | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, bg.err_path.c_str(), O_WRONLY | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // A test names its databases by path; on a server each stands for a
  // database of its own.
  const std::vector<std::string> located = LocatedArguments(args);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : located) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env_text = LocatedEnvironment(ChildEnvironment(env));
  std::vector<char*> envp;
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (group == ProcessGroup::Own) {
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  int rc = posix_spawnp(&bg.pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) bg.pid = -1;
  bg.command = CommandLine(binary, args);
  bg.group = group;
  bg.deadline = std::chrono::steady_clock::now() + kProgramDeadline;
  return bg;
}

void FailOnSanitizerReport(const RunResult& r) {
  bool reported = r.exit_code == kSanitizerExitCode || r.err.find("Sanitizer") != std::string::npos ||
                  r.err.find(": runtime error: ") != std::string::npos;
  if (reported)
    ADD_FAILURE() << "the program ended with a sanitizer report (exit code " << r.exit_code << "):\n" << r.err;
}

RunResult Finish(const Background& bg) {
  RunResult r;
  if (bg.pid > 0) {
    auto status = WaitUntil(bg.pid, bg.deadline);
    if (!status) {
      // A hang: end it (with whatever it started, when it has a group of
      // its own) rather than the whole test run.
      kill(bg.group == ProcessGroup::Own ? -bg.pid : bg.pid, SIGKILL);
      status = WaitUntil(bg.pid, std::chrono::steady_clock::time_point::max());
      ADD_FAILURE() << "still running after " << kProgramDeadline.count() << " s, killed: " << bg.command;
    }
    r.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
  r.out = ReadFile(bg.out_path);
  r.err = ReadFile(bg.err_path);
  unlink(bg.out_path.c_str());
  unlink(bg.err_path.c_str());
  FailOnSanitizerReport(r);
  return r;
}

RunResult RunProgram(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env) {
  return Finish(Start(binary, args, cwd, env));
}

RunResult Inbox(const std::string& db, std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), {"--db", db});
  return RunProgram(kInbox, args, cwd);
}

RunResult Vantry(const std::string& db, std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), {"--db", db});
  return RunProgram(kVantry, args, cwd);
}

std::vector<std::vector<std::string>> Query(const std::string& db_path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  // A server checks its own pages; there is no file to check.
  if (OnPostgres() && sql == "PRAGMA integrity_check") return {{"ok"}};
  db::Db db = OpenTestDatabase(db_path);
  if (!db.is_open()) return rows;
  auto stmt = db.Prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << "query failed: " << stmt.error().message << " in " << sql;
    return rows;
  }
  while (true) {
    auto row = stmt->Step();
    if (!row) {
      ADD_FAILURE() << row.error().message;
      break;
    }
    if (!*row) break;
    std::vector<std::string> cols;
    int n = stmt->ColumnCount();
    for (int i = 0; i < n; ++i) cols.push_back(stmt->IsNull(i) ? "<null>" : stmt->Text(i));
    rows.push_back(std::move(cols));
  }
  return rows;
}

std::string QueryScalar(const std::string& db_path, const std::string& sql) {
  auto rows = Query(db_path, sql);
  if (rows.empty() || rows[0].empty()) return "";
  return rows[0][0];
}

void ShellSql(const std::string& db_path, const std::string& sql) {
  if (OnPostgres()) {
    db::Db db = OpenTestDatabase(db_path, true);
    if (!db.is_open()) return;
    auto st = db.Exec(sql);
    EXPECT_TRUE(st) << sql << "\n" << (st ? "" : st.error().message);
    return;
  }
  auto r = RunTool({"sqlite3", "-cmd", ".timeout 5000", db_path, sql});
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.out << r.err;
}

RunResult RunTool(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  return RunProgram(argv[0], rest, cwd);
}

}  // namespace e2e
