#include "fault_sweep.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "harness.h"

namespace e2e {
namespace fs = std::filesystem;
namespace {

constexpr FaultPlan kIoErrorPlans[] = {{"any", "ioerr", "once"}, {"any", "ioerr", "persist"}};
constexpr FaultPlan kFullDiskPlan{"write+truncate+sync", "full", "persist"};
// A command that reaches this many operations is looping on its faults.
constexpr int kMaxPoints = 1000;

// Which injection points a sweep visits: every one, except under the
// sanitizers, where each run of a program costs several times as much and
// every fourth point (1, 5, 9, ...) still walks every kind of failure path;
// the plain build sweeps them all. FAULT_SWEEP_STRIDE sets it.
int SweepStride() {
  const char* v = std::getenv("FAULT_SWEEP_STRIDE");
  int stride = v && *v ? std::atoi(v) : (kSanitized ? 4 : 1);
  return stride < 1 ? 1 : stride;
}

// Whether each run is followed by the next commands (the command again, a
// read). The plain build does so after every injection point; under the
// sanitizers, where each program start costs several times as much, a
// sweep visits a quarter of those points and runs only the failing program,
// whose error paths are what the sanitizers add to what the plain sweep
// already checks: the next commands then start from a state that the plain
// sweep has found to be the one before or after, and are ordinary runs.
// FAULT_SWEEP_NEXT_COMMANDS=1 checks them under the sanitizers too.
bool NextCommandsChecked() {
  const char* v = std::getenv("FAULT_SWEEP_NEXT_COMMANDS");
  return !kSanitized || (v && std::string_view(v) == "1");
}

const std::string& Program(Tool tool) { return tool == Tool::Inbox ? kInbox : kVantry; }
const std::string& FaultyProgram(Tool tool) { return tool == Tool::Inbox ? kInboxFaulty : kVantryFaulty; }

RunResult RunIn(const std::string& program, const std::string& dir, std::vector<std::string> args,
                const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), {"--db", DbOf(dir)});
  return RunProgram(program, args, dir, env);
}

// Replaces `to` by a copy of `from`.
void CopyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  ASSERT_FALSE(ec) << "copy " << from << " to " << to << ": " << ec.message();
}

// Generated ids ("thr_" and 32 hex digits) and RFC 3339 times differ from run
// to run. Each distinct value becomes a placeholder numbered in order of
// appearance, so equal values stay equal and a changed reference or time
// still shows.
class Masker {
 public:
  std::string Mask(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      if (size_t n = IdAt(text, i)) {
        std::string_view id = text.substr(i, n);
        out += Placeholder(ids_, id, std::string(id.substr(0, id.find('_'))) + "#");
        i += n;
      } else if (size_t t = TimeAt(text, i)) {
        out += Placeholder(times_, text.substr(i, t), "time#");
        i += t;
      } else {
        out += text[i++];
      }
    }
    return out;
  }

 private:
  static bool Lower(char c) { return c >= 'a' && c <= 'z'; }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  static bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f'); }
  static bool Word(char c) { return Lower(c) || Digit(c) || c == '_' || (c >= 'A' && c <= 'Z'); }

  // The length of the id at `i`, or 0.
  static size_t IdAt(std::string_view s, size_t i) {
    if (i > 0 && Word(s[i - 1])) return 0;
    size_t j = i;
    while (j < s.size() && Lower(s[j])) ++j;
    if (j == i || j >= s.size() || s[j] != '_') return 0;
    size_t k = ++j;
    while (k < s.size() && Hex(s[k])) ++k;
    if (k - j != 32 || (k < s.size() && Word(s[k]))) return 0;
    return k - i;
  }
  // The length of the time at `i` ("2024-05-01T10:00:00.123Z"), or 0.
  static size_t TimeAt(std::string_view s, size_t i) {
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
    if (s.size() - i < kShape.size() + 1 || (i > 0 && Digit(s[i - 1]))) return 0;
    for (size_t k = 0; k < kShape.size(); ++k) {
      if (kShape[k] == 'd' ? !Digit(s[i + k]) : s[i + k] != kShape[k]) return 0;
    }
    size_t j = i + kShape.size();
    if (j < s.size() && s[j] == '.') {
      ++j;
      while (j < s.size() && Digit(s[j])) ++j;
    }
    return j < s.size() && s[j] == 'Z' ? j + 1 - i : 0;
  }
  std::string Placeholder(std::map<std::string, std::string, std::less<>>& seen, std::string_view value,
                          const std::string& prefix) {
    auto it = seen.find(value);
    if (it == seen.end()) it = seen.emplace(std::string(value), prefix + std::to_string(seen.size() + 1)).first;
    return it->second;
  }

  std::map<std::string, std::string, std::less<>> ids_, times_;
};

// What a database holds, read with the plain library (no faults), the way the
// next command would find it: WAL recovered, then checked and dumped.
struct DbState {
  std::string problem;  // integrity or foreign-key findings, or why it could not be read
  std::string dump;     // every table, rows in rowid order, ids and times masked
};

// Each row of `sql` as its columns joined by '|'; failures go to `problem`.
std::vector<std::string> Rows(sqlite3* db, const std::string& sql, std::string& problem) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    problem += sql + ": " + sqlite3_errmsg(db) + "\n";
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* t = sqlite3_column_text(stmt, i);
      if (i) row += '|';
      row += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(row);
  }
  if (rc != SQLITE_DONE) problem += sql + ": " + sqlite3_errmsg(db) + "\n";
  sqlite3_finalize(stmt);
  return out;
}

std::string DumpTable(sqlite3* db, const std::string& table, std::string& problem) {
  std::string out;
  sqlite3_stmt* stmt = nullptr;
  std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY rowid";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    problem += sql + ": " + sqlite3_errmsg(db) + "\n";
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    out += table + "(";
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* t = sqlite3_column_text(stmt, i);
      if (i) out += ", ";
      out += sqlite3_column_name(stmt, i);
      out += '=';
      out += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out += ")\n";
  }
  if (rc != SQLITE_DONE) problem += sql + ": " + sqlite3_errmsg(db) + "\n";
  sqlite3_finalize(stmt);
  return out;
}

DbState Inspect(const std::string& dir) {
  DbState s;
  std::error_code ec;
  if (!fs::exists(DbOf(dir), ec)) return s;  // no database yet: no tables
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(DbOf(dir).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    s.problem = "cannot open: " + std::string(db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return s;
  }
  sqlite3_busy_timeout(db, 5000);
  auto integrity = Rows(db, "PRAGMA integrity_check", s.problem);
  if (integrity != std::vector<std::string>{"ok"}) {
    s.problem += "integrity_check:";
    for (const auto& line : integrity) s.problem += " " + line;
    s.problem += "\n";
  }
  for (const auto& row : Rows(db, "PRAGMA foreign_key_check", s.problem))
    s.problem += "foreign_key_check: " + row + "\n";
  std::string raw;
  // The record of migrations is the schema's, made with it in a transaction
  // of its own before the command's.
  for (const auto& table : Rows(db, "SELECT name FROM sqlite_master WHERE type = 'table'"
                                    " AND name <> 'schema_migrations' ORDER BY name", s.problem)) {
    raw += DumpTable(db, table, s.problem);
  }
  sqlite3_close(db);
  s.dump = Masker().Mask(raw);
  return s;
}

// Lines of `got` missing from `want` (-) and extra in it (+).
std::string LineDiff(const std::string& want, const std::string& got) {
  auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  auto w = lines(want), g = lines(got);
  std::string out;
  for (const auto& line : w)
    if (g.count(line) < w.count(line)) out += "  - " + line + "\n";
  for (const auto& line : g)
    if (w.count(line) < g.count(line)) out += "  + " + line + "\n";
  return out;
}

// The attempt worktrees and branches the repository knows, and the attempt
// directories on disk.
std::string Footprint(const std::string& dir) {
  const std::string repo = RepoOf(dir);
  std::string out;
  auto worktrees = RunTool({"git", "-C", repo, "worktree", "list", "--porcelain"});
  std::istringstream in(worktrees.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("worktree ", 0) == 0 && line != "worktree " + repo) out += line + "\n";
  }
  auto branches = RunTool({"git", "-C", repo, "branch", "--list", "--format=branch %(refname:short)", "vantry/*"});
  out += branches.out;
  std::error_code ec;
  const fs::path root = fs::path(repo) / ".vantry" / "worktrees";
  if (fs::exists(root, ec)) {
    std::vector<std::string> dirs;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it.depth() == 2 && it->is_directory()) dirs.push_back("dir " + it->path().string());
      if (it.depth() >= 2) it.disable_recursion_pending();
    }
    std::sort(dirs.begin(), dirs.end());
    for (const auto& d : dirs) out += d + "\n";
  }
  return out;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// A failure reported with SQLite's own text after the context that failed.
bool NamesTheFailure(const std::string& err) {
  for (std::string_view text : {"disk I/O error", "database or disk is full", "unable to open database file"}) {
    size_t pos = err.find(text);
    if (pos != std::string::npos && pos >= 2 && err.compare(pos - 2, 2, ": ") == 0) return true;
  }
  return false;
}

struct Report {
  bool present = false;
  long long counted = 0;
  bool fired = false;
  std::string op;
};

Report ReadReport(const std::string& path) {
  Report r;
  std::ifstream in(path);
  int fired = 0;
  if (in >> r.counted >> fired >> r.op) {
    r.present = true;
    r.fired = fired != 0;
  }
  return r;
}

enum class Seen { Before, After, Neither };

struct Reference {
  DbState before, after;
  std::string after_first_step;  // dump; empty when the command has no first step
  std::string footprint_before, footprint_after;
  Seen Classify(const std::string& dump) const {
    if (dump == before.dump || (!after_first_step.empty() && dump == after_first_step)) return Seen::Before;
    if (dump == after.dump) return Seen::After;
    return Seen::Neither;
  }
};

class Sweep {
 public:
  Sweep(const FaultCase& c, std::string live, std::string pristine, std::string report)
      : c_(c), live_(std::move(live)), pristine_(std::move(pristine)), report_(std::move(report)) {}

  // The states before and after one run without faults.
  bool Prepare() {
    args_ = c_.setup(live_);
    if (::testing::Test::HasFatalFailure()) return false;
    CopyTree(live_, pristine_);
    if (::testing::Test::HasFatalFailure()) return false;
    ref_.before = Inspect(live_);
    EXPECT_EQ(ref_.before.problem, "") << "the state before the command";
    if (HasWorkspace()) ref_.footprint_before = Footprint(live_);
    if (!c_.first_step.empty()) {
      auto first = RunIn(Program(c_.tool), live_, c_.first_step);
      EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
      ref_.after_first_step = Inspect(live_).dump;
      CopyTree(pristine_, live_);
    }
    auto r = RunIn(Program(c_.tool), live_, args_);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    out_after_ = Masker().Mask(r.out);
    ref_.after = Inspect(live_);
    EXPECT_EQ(ref_.after.problem, "") << "the state after the command";
    EXPECT_NE(ref_.before.dump, ref_.after.dump) << "the command changes nothing";
    if (HasWorkspace()) {
      ref_.footprint_after = Footprint(live_);
      EXPECT_NE(ref_.footprint_before, ref_.footprint_after) << "the command changes no workspace";
    }
    return !::testing::Test::HasFailure();
  }

  void RunPlan(const FaultPlan& plan) {
    plan_ = plan.Name();
    int points = 0;
    const int stride = SweepStride();
    for (int n = 1; n <= kMaxPoints; n += stride) {
      CopyTree(pristine_, live_);
      if (::testing::Test::HasFatalFailure()) return;
      std::error_code ec;
      fs::remove(report_, ec);
      auto r =
          RunIn(FaultyProgram(c_.tool), live_, args_, {"COORD_FAULT=" + plan.Setting(n), "COORD_FAULT_REPORT=" + report_});
      Report report = ReadReport(report_);
      const std::string label = plan.Name() + " #" + std::to_string(n) + (report.fired ? " (" + report.op + ")" : "");
      std::vector<std::string> problems;
      if (!report.present) {
        problems.push_back("no fault report: the process ended abnormally (exit " + std::to_string(r.exit_code) +
                           ")\n" + r.err);
      } else if (report.fired) {
        ++points;
        (r.exit_code == 0 ? absorbed_ : failed_)++;
      }
      if (verbose_) {
        std::string err = r.err;
        while (!err.empty() && err.back() == '\n') err.pop_back();
        std::cout << c_.name << " " << label << ": exit " << r.exit_code << (err.empty() ? "" : ": ") << err
                  << std::endl;
      }
      CheckRun(r, label, report.fired || !report.present, problems);
      if (!problems.empty()) {
        std::string text = c_.name + " " + label + ":\n";
        for (const auto& p : problems) text += "  " + p + "\n";
        findings_.push_back(text);
      }
      if (report.present && !report.fired) break;
      if (n + stride > kMaxPoints)
        findings_.push_back(c_.name + " " + plan.Name() + ": still faulting after " + std::to_string(kMaxPoints) +
                            " operations");
    }
    points_ = points;
  }

  void Summarise() const {
    std::cout << "[fault sweep] " << c_.name << " " << plan_ << ": " << points_ << " injection points"
              << (SweepStride() > 1 ? " (one in " + std::to_string(SweepStride()) + ")" : "") << "; " << failed_
              << " reported as failures (" << failed_after_.size() << " of them with the changes in place"
              << (failed_after_.empty() ? "" : ": ") << Join(failed_after_) << "), " << absorbed_ << " absorbed; "
              << findings_.size() << " findings" << std::endl;
    std::string shown;
    for (size_t i = 0; i < findings_.size() && i < 12; ++i) shown += findings_[i];
    EXPECT_TRUE(findings_.empty()) << findings_.size() << " findings, the first ones:\n" << shown;
    // A plan whose fault never fired ran the command untouched: either the
    // fault layer is not in the program or the plan selects nothing.
    EXPECT_GT(points_, 0) << c_.name << " " << plan_ << ": the fault never fired";
  }

 private:
  bool HasWorkspace() const { return c_.workspace != Workspace::None; }

  void CheckRun(const RunResult& r, const std::string& label, bool fired, std::vector<std::string>& problems) {
    if (!fired && r.exit_code != 0) problems.push_back("failed without a fault: exit " + std::to_string(r.exit_code));
    if (r.exit_code == 0 && Masker().Mask(r.out) != out_after_)
      problems.push_back("exit 0 with other output than a run without faults:\n" + r.out);
    if (r.exit_code != 0 && !r.out.empty()) problems.push_back("a failure that also printed a result:\n" + r.out);
    if (r.exit_code != 0 && r.exit_code != 50) {
      problems.push_back("exit " + std::to_string(r.exit_code) + " instead of 0 or 50: " + r.err);
    } else if (r.exit_code == 50 && !NamesTheFailure(r.err)) {
      problems.push_back("the message does not say what failed: " + r.err);
    }
    DbState s = Inspect(live_);
    if (!s.problem.empty()) problems.push_back("damaged database: " + s.problem);
    const Seen seen = ref_.Classify(s.dump);
    if (seen == Seen::Neither) {
      std::string d1 = LineDiff(ref_.before.dump, s.dump), d2 = LineDiff(ref_.after.dump, s.dump);
      problems.push_back("half-written: neither the state before nor after; against the nearer one:\n" +
                         (d1.size() <= d2.size() ? "before:\n" + d1 : "after:\n" + d2));
    } else if (r.exit_code == 0 && seen != Seen::After) {
      problems.push_back("exit 0, but the command's changes are not in the database");
    } else if (r.exit_code != 0 && seen == Seen::After) {
      failed_after_.push_back(label);  // the commit reached the log, but its sync failed
    }
    if (HasWorkspace()) CheckWorkspace(r, seen, problems);
    if (!NextCommandsChecked()) return;

    // The next commands work: where the command did not take effect, the
    // command itself, which must then reach the state after; and a read
    // (which may refresh the run, so it comes last).
    if (seen == Seen::Before) {
      auto again = RunIn(Program(c_.tool), live_, args_);
      if (again.exit_code != 0) {
        problems.push_back("running the command again failed: exit " + std::to_string(again.exit_code) + ": " +
                           again.err);
      }
      const std::string dump = Inspect(live_).dump;
      if (ref_.Classify(dump) != Seen::After)
        problems.push_back("running the command again did not reach the state after:\n" +
                           LineDiff(ref_.after.dump, dump));
      if (HasWorkspace() && Footprint(live_) != ref_.footprint_after)
        problems.push_back("running the command again left the workspace as:\n" + Footprint(live_));
    }
    auto read = RunIn(Program(c_.tool), live_, c_.read);
    if (read.exit_code != 0) {
      problems.push_back("the next read failed: exit " + std::to_string(read.exit_code) + ": " + read.err);
    }
    if (seen != Seen::Neither) {
      if (auto problem = Inspect(live_).problem; !problem.empty())
        problems.push_back("damaged database after the next commands: " + problem);
    }
  }

  // A dispatch keeps its workspace when it reports success, and a failure
  // leaves nothing behind, with one exception: a failed COMMIT may still
  // have reached the log, and the next process then finds the attempt. The
  // workspace is then kept unless the command could read that the attempt
  // is missing, so a recorded attempt never points at a removed worktree; a
  // workspace kept for an attempt that was not recorded is cleared by the
  // next dispatch (the run again below). A cleanup may have removed the
  // worktree before recording it fails, never after recording.
  void CheckWorkspace(const RunResult& r, Seen seen, std::vector<std::string>& problems) {
    const std::string fp = Footprint(live_);
    const bool is_before = fp == ref_.footprint_before, is_after = fp == ref_.footprint_after;
    std::string want;
    if (c_.workspace == Workspace::CommitDecides) {
      const bool commit_failed = r.err.find(" transaction: ") != std::string::npos &&
                                 r.err.find("commit ") != std::string::npos;
      if (r.exit_code == 0 && !is_after) want = "the workspace the command reported";
      if (r.exit_code != 0 && seen == Seen::After && !is_after) want = "the workspace of the recorded attempt";
      if (r.exit_code != 0 && seen != Seen::After && !is_before && !(commit_failed && is_after))
        want = "no workspace left behind";
    } else if (seen == Seen::After && !is_after) {
      want = "the workspace of the state after";
    } else if (seen == Seen::Before && !is_before && !is_after) {
      want = "the workspace before or after the removal";
    }
    if (!want.empty()) {
      const char* db = seen == Seen::After ? "after" : seen == Seen::Before ? "before" : "neither before nor after";
      problems.push_back("exit " + std::to_string(r.exit_code) + " with the database " + db +
                         " the command; expected " + want + ", found:\n" + fp);
    }
  }

  const FaultCase& c_;
  const std::string live_, pristine_, report_;
  std::vector<std::string> args_;
  Reference ref_;
  std::string out_after_;  // what a run without faults prints, masked
  // FAULT_SWEEP_VERBOSE=1 prints every run's exit code and message.
  const bool verbose_ = std::getenv("FAULT_SWEEP_VERBOSE") != nullptr;
  std::string plan_;
  int points_ = 0;
  int failed_ = 0, absorbed_ = 0;
  std::vector<std::string> failed_after_;
  std::vector<std::string> findings_;
};

}  // namespace

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

std::string FaultPlan::Setting(int n) const {
  return std::string(ops) + ":" + std::to_string(n) + ":" + kind + ":" + mode;
}
std::string FaultPlan::Name() const { return std::string(kind) + "/" + mode; }
std::string FaultPlan::Id() const { return std::string(kind) + "_" + mode; }

std::vector<FaultPlan> PlansOf(const FaultCase& c) {
  std::vector<FaultPlan> plans(std::begin(kIoErrorPlans), std::end(kIoErrorPlans));
  if (c.full_disk) plans.push_back(kFullDiskPlan);
  return plans;
}

std::string DbOf(const std::string& dir) { return dir + "/coord.db"; }
std::string RepoOf(const std::string& dir) { return dir + "/repo"; }

void MakeRepository(const std::string& dir) {
  const std::string repo = RepoOf(dir);
  ASSERT_EQ(RunTool({"git", "init", "-q", repo}).exit_code, 0);
  std::ofstream(repo + "/README") << "hello\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"add", "README"}, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "first"}}) {
    std::vector<std::string> argv{"git", "-C", repo, "-c", "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunTool(argv);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
}

// Memory-backed storage where the machine has it: every run syncs, and the
// sweep is about the order of file operations, not the disk's speed.
std::string SweepParentDir() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
}

void RunFaultSweep(const FaultCase& c, const FaultPlan& plan) {
  TempDir tmp(SweepParentDir());
  // The state lives at one path in every run, so that the paths it records
  // (worktrees, the repository) compare equal.
  std::string live = fs::canonical(tmp.path()).string() + "/live";
  fs::create_directories(live);
  Sweep sweep(c, live, tmp / "pristine", tmp / "fault-report");
  ASSERT_TRUE(sweep.Prepare());
  sweep.RunPlan(plan);
  if (::testing::Test::HasFatalFailure()) return;
  sweep.Summarise();
}

}  // namespace e2e
