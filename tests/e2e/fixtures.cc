/*
 * Drives git, the inbox and vantry programs and SQL queries for the tests, and reports a failed
 * command as a test failure with its output. Most lookups query the database directly, so they
 * don't depend on the commands being tested; FetchThread is the exception and goes through `inbox
 * fetch`. The repository helpers build on one another: InitRepoWithCommit calls CommitFile, which
 * runs each step through Git.
 */
#include "fixtures.h"

#include <unistd.h>
#include <sstream>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine.h"

namespace e2e {

void MustInbox(const std::string& db, const std::vector<std::string>& args) {
  auto r = Inbox(db, args);
  // The assertion returns from this helper only, so the calling test carries on after a failure.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

void MustVantry(const std::string& db, const std::vector<std::string>& args) {
  auto r = Vantry(db, args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

std::string ThreadOf(const std::string& db, const std::string& task) {
  // The task ID is pasted into the SQL text, so it must not hold a single quote.
  return QueryScalar(db, "SELECT thread_id FROM task_attempts WHERE run_id = 'r' AND task_id = '" + task +
                             "' ORDER BY attempt_no DESC LIMIT 1");
}

std::string ThreadOf(const std::string& db, const std::string& task, int attempt) {
  return QueryScalar(db, "SELECT thread_id FROM task_attempts WHERE run_id = 'r' AND task_id = '" + task +
                             "' AND attempt_no = " + std::to_string(attempt));
}

std::string DatabaseSnapshot(const std::string& db) {
  std::string out;
  for (const auto& table : TableNames(db)) {
    std::vector<std::string> rows;
    for (const auto& row : Query(db, "SELECT * FROM \"" + table + "\"")) {
      std::string r;
      // The separator ends each column, so that "ab", "c" and "a", "bc" give different rows.
      for (const auto& col : row) r += col + "\x1f";
      rows.push_back(r);
    }
    // A SELECT without ORDER BY promises no order; sorting keeps equal contents equal as text.
    std::sort(rows.begin(), rows.end());
    out += table + ":\n";
    for (const auto& r : rows) out += r + "\n";
  }
  return out;
}

std::string AttemptStates(const std::string& db) {
  // A null workspace status becomes "-", as in "web2=done/-"; left null it would make the whole
  // line null, and group_concat would drop the attempt.
  return QueryScalar(db,
                     "SELECT group_concat(line, ' ') FROM (SELECT task_id || attempt_no || '=' || status || "
                     "'/' || coalesce(workspace_status, '-') AS line FROM task_attempts "
                     "ORDER BY task_id, attempt_no) AS s");
}

std::string MaxEvent(const std::string& db) { return QueryScalar(db, "SELECT max(event_id) FROM events"); }

std::string FetchThread(const std::string& db, const std::string& agent) {
  auto r = Inbox(db, {"fetch", "--agent", agent, "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto threads = r.Json()["data"]["threads"];
  EXPECT_EQ(threads.size(), 1u) << r.out;
  // The expectations above don't stop the function, so an empty list must not be indexed here.
  return threads.empty() ? "" : threads[0]["thread_id"].get<std::string>();
}

std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  // Git accepts -c only before the subcommand, so the caller's arguments are appended after these.
  std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunTool(argv, dir);
  EXPECT_EQ(r.exit_code, 0) << "git in " << dir << ": " << r.out << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::string CommitFile(const std::string& dir, const std::string& file, const std::string& text,
                       const std::string& message) {
  WriteFile(dir + "/" + file, text);
  Git(dir, {"add", file});
  // Git refuses a commit without changes, so `text` must differ from what is committed already.
  Git(dir, {"commit", "-qm", message});
  return Git(dir, {"rev-parse", "HEAD"});
}

std::string InitRepoWithCommit(const std::string& repo) {
  std::filesystem::create_directories(repo);
  Git(repo, {"init", "-q"});
  return CommitFile(repo, "README", "hello\n", "first");
}

std::string RepoFixture::Worktree(const std::string& task, int attempt) const {
  return repo + "/.vantry/worktrees/r/" + task + "/attempt-" + std::to_string(attempt);
}

std::string RepoFixture::Branches() const {
  // The run's landing branch, which its first code dispatch makes, is not
  // an attempt's.
  std::string out, line;
  std::istringstream in(Git(repo, {"branch", "--list", "--format=%(refname:short)", "vantry/*"}));
  while (std::getline(in, line))
    if (!line.ends_with("/landed")) out += (out.empty() ? "" : "\n") + line;
  return out;
}

std::vector<std::string> ProcessesWorkingIn(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code, a /proc that cannot be opened gives an empty result, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // The digit check has to come before stoi, which throws on entries such as "self".
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit) || std::stoi(name) == getpid()) continue;
    std::error_code link_ec;
    // The link cannot be read when the process has ended or belongs to another user; such entries
    // are skipped.
    const std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", link_ec).string();
    // The slash keeps /tmp/ab from counting as below /tmp/a. The kernel reports resolved paths, so
    // `dir` must be free of symbolic links.
    if (link_ec || (cwd != dir && !cwd.starts_with(dir + "/"))) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::stringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    // The kernel separates the arguments in cmdline with null bytes.
    std::replace(line.begin(), line.end(), '\0', ' ');
    found.push_back(name + " " + line);
  }
  return found;
}

}  // namespace e2e
