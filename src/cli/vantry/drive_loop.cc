#include "cli/vantry/drive_loop.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/paths.h"
#include "base/poll.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/frame/terminal.h"
#include "db/open.h"
#include "protocol/json_writer.h"
#include "report/notifier.h"
#include "store/inbox/inbox_store.h"
#include "store/vantry/vantry_store.h"
#include "store/vocabulary.h"
#include "workspace/agent_process.h"
#include "workspace/attempt_result.h"
#include "workspace/git.h"
#include "workspace/repository.h"

namespace cli::vantry {
namespace {

using Clock = std::chrono::steady_clock;

// The longest the loop sleeps in one wait: the stop signals and the runners
// are looked at this often even when the run is quiet.
constexpr std::chrono::milliseconds kLongestWait{1000};

// The person's notifier: its outbox and what it has sent are drive's own
// for the run, so a drive started again sends nothing twice. A command gets
// a few seconds and, failing, a few tries with a growing pause (about half
// a minute in all): a drive stopping idle waits for them, so the person has
// been told, or told that the notifier failed, when it ends.
constexpr std::string_view kNotifierName = "vantry drive";
constexpr std::chrono::seconds kNotifyCommandLimit{5};
constexpr int64_t kNotifyTries = 6;
// Sent in one step: what is due, but no command is started after a second,
// so the loop is held for a moment at most (or one command's limit, for a
// notifier that hangs); the rest go in the next step.
constexpr int64_t kNotifyPerStep = 20;
constexpr std::chrono::milliseconds kNotifyBudget{1000};

volatile sig_atomic_t stop_requested = 0;

void OnStopSignal(int) {
  // A second signal ends the drive at once; the runners' keepers end the
  // runners with it.
  if (stop_requested) ::_exit(130);
  stop_requested = 1;
}

// The folder of this program, where its sibling `inbox` is installed too.
std::string ProgramDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return ParentDir(std::string(buf, static_cast<size_t>(n)));
}

std::string ProgramPath(const std::string& dir, const std::string& name) {
  const std::string beside = dir.empty() ? "" : JoinPath({dir, name});
  return !beside.empty() && ::access(beside.c_str(), X_OK) == 0 ? beside : name;
}

std::string ShellLine(const std::vector<std::string>& argv) {
  std::string line = "exec";
  for (const auto& a : argv) line.append(" ").append(ShellQuote(a));
  return line;
}

// What a run's event is called in drive's own lines; empty for the events
// it does not show.
std::string_view EventWord(std::string_view type) {
  static const std::map<std::string_view, std::string_view> words = {
      {"task_dispatched", "dispatched"}, {"task_running", "took"},        {"task_blocked", "asked"},
      {"task_answered", "answered"},     {"task_done", "done"},          {"task_failed", "failed"},
      {"task_landed", "landed"},         {"task_land_failed", "sent back"}, {"task_retried", "retried"},
      {"task_rescued", "rescued"},       {"task_cancelled", "cancelled"}, {"task_reassigned", "reassigned"}};
  auto it = words.find(type);
  return it == words.end() ? std::string_view() : it->second;
}

// A short, stable name for a text (64-bit FNV-1a, in hex): a question's key
// is its task and its words, since a rescued or restarted worker asks the
// same question again in a new message.
std::string TextKey(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

bool IsOpen(std::string_view status) { return status == "dispatched" || status == "running" || status == "blocked"; }

class Driver {
 public:
  Driver(Invocation& inv, db::Db& db, const DriveOptions& options)
      : inv_(inv), db_(db), o_(options), vs_(db), status_(inv.terminal(), inv.err()) {
    vs_.ReadResultsWith(workspace::AttemptResultCommits);
    vs_.LookForLateResultsEvery(std::chrono::seconds(10));
    const std::string dir = ProgramDir();
    vantry_ = {ProgramPath(dir, "vantry"), "--db", o_.db_target};
    inbox_ = {ProgramPath(dir, "inbox"), "--db", o_.db_target};
    // Beside the database file (its .agents folder, which a dispatch does
    // not count as a change to the repository), or below the working
    // directory for a database on a server.
    std::string run_name = o_.run_id;
    for (char& c : run_name)
      if (c == '/') c = '_';
    const std::string base =
        db::IsServerLocation(o_.db_target) ? ".agents" : workspace::StateFolderBeside(o_.db_target);
    log_dir_ = JoinPath({base, "drive", run_name});
  }

  Result<int> Run();

 private:
  // One look at the run and every step it calls for; the exit code once the
  // drive is over.
  Result<std::optional<int>> Step();
  Status WaitForNews();

  // A command of ours; its failure is reported and the loop goes on.
  bool Command(std::string_view task, std::vector<std::string> args);
  Status StartLand();
  void FinishLand();
  // True when a new attempt was asked for (false: out of attempts).
  bool Retry(const store::TaskBoardRow& row, const std::string& why);
  void Answer(const store::BlockedTask& blocked);
  std::string ReasonOf(const store::TaskBoardRow& row);

  // A line for the people and programs watching.
  void Say(std::string_view word, std::string_view task, const std::string& text);
  // Something only a person can move: said once, and kept for the
  // notifier under `key`, which names it across drives.
  void NeedsYou(const std::string& key, std::string_view kind, std::string_view task, const std::string& text,
                const std::string& command);
  // Sends what the notifier has due and says how it went.
  Status Notify();
  void ShowProgress(const std::vector<store::TaskBoardRow>& rows);
  const WorkerPool* PoolFor(const store::Task& task) const;

  Invocation& inv_;
  db::Db& db_;
  const DriveOptions& o_;
  store::VantryStore vs_;
  StatusLine status_;
  std::vector<std::string> vantry_, inbox_;
  std::string log_dir_;
  std::unique_ptr<RunnerPool> runners_;
  std::optional<workspace::AgentProcess> land_;
  int land_count_ = 0;
  int64_t cursor_ = 0;
  std::ostringstream notify_log_;
  std::optional<report::Notifier> notifier_;
  std::set<std::string> told_;
  std::set<std::string> answer_tried_, answered_;
  std::set<std::string> failures_said_;
  size_t waiting_for_you_ = 0;
  Clock::time_point started_ = Clock::now();
};

void Driver::Say(std::string_view word, std::string_view task, const std::string& text) {
  status_.Show("");
  if (inv_.json()) {
    protocol::JsonWriter w;
    w.BeginObject().Field("event", word).Field("run_id", o_.run_id).Field("task_id", task).Field("text", text);
    w.Field("at", FormatTime(NowUtc())).EndObject();
    inv_.out() << w.Take() << "\n";
  } else {
    inv_.out() << word;
    if (!task.empty()) inv_.out() << " " << task;
    inv_.out() << ": " << text << "\n";
  }
  inv_.out().flush();
}

void Driver::NeedsYou(const std::string& key, std::string_view kind, std::string_view task, const std::string& text,
                      const std::string& command) {
  if (!told_.insert(key).second) return;
  Say("needs you", task, text + (command.empty() ? "" : " (" + command + ")"));
  if (!notifier_) return;
  protocol::JsonWriter w;
  w.BeginObject().Field("kind", kind).Field("run", o_.run_id).Field("task", task).Field("text", text);
  w.Field("command", command).EndObject();
  if (auto kept = notifier_->Keep(key, kind, w.Take()); !kept) {
    // Told again in the next step, when the database may take it.
    told_.erase(key);
    Say("error", task, "keep a notification: " + kept.error().message);
  }
}

Status Driver::Notify() {
  if (!notifier_) return {};
  TRY(notifier_->Deliver(kNotifyPerStep, kNotifyBudget));
  std::string line;
  for (std::istringstream lines(notify_log_.str()); std::getline(lines, line);) Say("notify", "", line);
  notify_log_.str("");
  return {};
}

bool Driver::Command(std::string_view task, std::vector<std::string> args) {
  std::vector<std::string> argv = vantry_;
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = workspace::RunShellCommand(".", ShellLine(argv));
  if (ran && ran->failure.empty()) return true;
  std::string why = ran ? std::string(TrimSpace(ran->output)) : ran.error().message;
  if (why.empty() && ran) why = ran->failure;
  // The same failure again, a step later, is said once.
  const std::string line = "vantry " + args.front() + ": " + why;
  if (failures_said_.insert(std::string(task) + "\n" + line).second) Say("error", task, line);
  return false;
}

const WorkerPool* Driver::PoolFor(const store::Task& task) const {
  for (const auto& pool : o_.pools)
    if (pool.role.empty() || pool.role == task.default_to) return &pool;
  return nullptr;
}

std::string Driver::ReasonOf(const store::TaskBoardRow& row) {
  if (!row.attempt || row.attempt->thread_id.empty()) return "";
  store::InboxStore inbox(db_);
  auto detail = inbox.GetThreadForAgent(row.attempt->thread_id, "", store::MarkRead::No);
  if (!detail || detail->messages.empty()) return "";
  const auto& last = detail->messages.back();
  return last.body.empty() ? last.summary : last.summary + "\n\n" + last.body;
}

bool Driver::Retry(const store::TaskBoardRow& row, const std::string& why) {
  const auto& t = row.task;
  if (t.latest_attempt_no >= o_.max_attempts) {
    NeedsYou("attempts:" + t.task_id + ":" + std::to_string(t.latest_attempt_no), "failed", t.task_id,
             "task " + t.task_id + " is out of attempts (" + std::to_string(t.latest_attempt_no) + " of " +
                 std::to_string(o_.max_attempts) + "): " + why,
             "vantry retry --run " + ShellQuote(o_.run_id) + " --task " + ShellQuote(t.task_id) + " --body \"...\"");
    return false;
  }
  std::string body = "Attempt " + std::to_string(t.latest_attempt_no) + " " + why;
  if (std::string reason = ReasonOf(row); !reason.empty()) body += "\n\nWhat it reported:\n" + reason;
  std::vector<std::string> args{"retry", "--run", o_.run_id, "--task", t.task_id, "--body", body};
  // The next attempt goes to the task's runners again.
  if (const WorkerPool* pool = PoolFor(t)) args.insert(args.end(), {"--to", pool->agent});
  return Command(t.task_id, args);
}

void Driver::Answer(const store::BlockedTask& blocked) {
  const auto& t = blocked.task;
  const std::string command =
      "vantry answer --run " + ShellQuote(o_.run_id) + " --task " + ShellQuote(t.task_id) + " --body \"...\"";
  const std::string asks = blocked.attempt.assigned_to + " asks: " + blocked.question.summary;
  // A question this drive has answered waits for its worker to read the
  // answer; one the answer command could not answer is a person's.
  if (answered_.contains(blocked.question.message_id)) return;
  if (!o_.answer_exec.empty() && answer_tried_.insert(blocked.question.message_id).second) {
    protocol::JsonWriter w;
    w.BeginObject().Field("run", o_.run_id).Field("task", t.task_id).Field("title", t.title);
    w.Field("question", blocked.question.summary).Field("body", blocked.question.body);
    w.Field("thread", blocked.attempt.thread_id).EndObject();
    const std::string in = JoinPath({log_dir_, "question.json"});
    if (WriteFileAtomically(in, w.Take() + "\n")) {
      const std::string line =
          "exec < " + ShellQuote(in) + " 2>> " + ShellQuote(JoinPath({log_dir_, "answer.log"})) + "\n" + o_.answer_exec;
      auto ran = workspace::RunShellCommand(".", line);
      if (ran && ran->failure.empty() && !IsBlank(ran->output)) {
        if (Command(t.task_id, {"answer", "--run", o_.run_id, "--task", t.task_id, "--body",
                                std::string(TrimSpace(ran->output))})) {
          answered_.insert(blocked.question.message_id);
          return;
        }
      }
    }
  }
  NeedsYou("question:" + t.task_id + ":" + TextKey(blocked.question.summary + "\n" + blocked.question.body), "question", t.task_id, asks, command);
}

Status Driver::StartLand() {
  std::vector<std::string> argv = vantry_;
  argv.insert(argv.end(), {"land", "--run", o_.run_id, "--on-failure", "retry", "--json"});
  if (!o_.check.empty()) argv.insert(argv.end(), {"--check", o_.check});
  if (o_.batch > 0) argv.insert(argv.end(), {"--batch", std::to_string(o_.batch)});
  TRY(MakeDirs(log_dir_, 0755), "make drive's log folder");
  const std::string log = JoinPath({log_dir_, "land.json"});
  ::unlink(log.c_str());
  TRY_ASSIGN(auto land, workspace::AgentProcess::Start({.command = ShellLine(argv), .dir = ".", .log_path = log, .env = {}}),
             "start a land");
  land_.emplace(std::move(land));
  ++land_count_;
  return {};
}

void Driver::FinishLand() {
  if (!land_) return;
  auto ended = land_->Reap();
  if (!ended) return;
  land_.reset();
  if (WIFEXITED(*ended) && (WEXITSTATUS(*ended) == 0 || WEXITSTATUS(*ended) == 10)) return;
  auto text = ReadFileIfPresent(JoinPath({log_dir_, "land.json"}), 1 << 20);
  std::string why = workspace::DescribeWaitStatus(*ended);
  if (text) {
    auto at = text->find('{');
    auto json = nlohmann::json::parse(at == std::string::npos ? std::string() : text->substr(at), nullptr, false);
    if (json.is_object() && json.contains("error") && json["error"].is_object())
      why = json["error"].value("message", why);
  }
  Say("error", "", "vantry land: " + why);
}

void Driver::ShowProgress(const std::vector<store::TaskBoardRow>& rows) {
  size_t landed = 0, done = 0, running = 0;
  for (const auto& r : rows) {
    if (r.landing.state == "landed") ++landed;
    if (r.task.status == "done") ++done;
    if (IsOpen(r.task.status)) ++running;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
  status_.Show("landed " + std::to_string(landed) + " / done " + std::to_string(done) + " / running " +
               std::to_string(running) + " / waiting for you " + std::to_string(waiting_for_you_) + " / total " +
               std::to_string(rows.size()) + ", " + std::to_string(elapsed / 60) + "m" +
               std::to_string(elapsed % 60) + "s" + (land_ ? ", landing" : ""));
}

Result<std::optional<int>> Driver::Step() {
  for (const auto& news : runners_->Tend()) {
    if (news.needs_you) {
      NeedsYou("runner:" + news.text, "runner", "", news.text, "");
    } else {
      Say("runner", "", news.text);
    }
  }
  FinishLand();

  // What the workers reported is recorded before it is acted on: a task
  // reads done only with its result looked for.
  TRY_ASSIGN(const bool stale, vs_.ReconcileWouldChange(o_.run_id));
  if (stale) TRY(vs_.ReconcileRun(o_.run_id));
  TRY_ASSIGN(auto rows, vs_.ListTaskBoard(o_.run_id));
  std::vector<store::StalledTask> stalled;
  if (auto s = vs_.ListStalledTasks({.run_id = o_.run_id}); s) {
    stalled = std::move(*s);
  } else if (s.error().kind != ErrorKind::NoMatchingWork) {
    return Fail(s.error());
  }
  std::vector<store::BlockedTask> blocked;
  if (auto b = vs_.ListBlockedTasks(o_.run_id); b) {
    blocked = std::move(*b);
  } else if (b.error().kind != ErrorKind::NoMatchingWork) {
    return Fail(b.error());
  }
  const size_t told_before = told_.size();

  // Failed work goes back while it has attempts left; done code work
  // without a result too.
  bool moved = false;
  for (const auto& row : rows) {
    const auto& t = row.task;
    if (t.status == "failed") {
      moved = Retry(row, "failed.") || moved;
    } else if (t.status == "done" && row.attempt && !row.attempt->branch_name.empty() &&
               row.attempt->result_commit.empty() && row.landing.state.empty()) {
      moved = Retry(row, "said it was done but committed nothing on its branch.") || moved;
    }
  }
  for (const auto& s : stalled) {
    if (s.state == "silent") continue;  // alive: its runner still renews
    std::vector<std::string> args{"rescue", "--run", o_.run_id, "--task", s.task.task_id};
    if (const WorkerPool* pool = PoolFor(s.task)) args.insert(args.end(), {"--to", pool->agent});
    moved = Command(s.task.task_id, args) || moved;
  }
  for (const auto& b : blocked) Answer(b);

  // Ready work goes to a free runner of its role; without runners of ours,
  // to the worker the task names.
  std::map<const WorkerPool*, int64_t> free;
  for (const auto& pool : o_.pools) free[&pool] = pool.size;
  for (const auto& row : rows)
    if (IsOpen(row.task.status) && row.attempt)
      for (const auto& pool : o_.pools)
        if (row.attempt->assigned_to == pool.agent) --free[&pool];
  if (auto ready = vs_.ListReadyTasks({.run_id = o_.run_id, .limit = 1000}); ready) {
    for (const auto& t : *ready) {
      const WorkerPool* pool = PoolFor(t);
      std::string to;
      if (pool) {
        if (free[pool] <= 0) continue;
        to = pool->agent;
      } else if (!o_.pools.empty() && t.default_to.empty()) {
        NeedsYou("no-runner:" + t.task_id, "no_runner", t.task_id,
                 "task " + t.task_id + " names no role that a runner of this drive takes",
                 "vantry dispatch --run " + ShellQuote(o_.run_id) + " --task " + ShellQuote(t.task_id) + " --to AGENT");
        continue;
      }
      std::vector<std::string> args{"dispatch", "--run", o_.run_id, "--task", t.task_id};
      if (!to.empty()) args.insert(args.end(), {"--to", to});
      if (Command(t.task_id, args)) {
        moved = true;
        if (pool) --free[pool];
      }
    }
  } else if (ready.error().kind != ErrorKind::NoMatchingWork) {
    return Fail(ready.error());
  }

  // Results land beside the loop, one land at a time.
  bool to_land = false, finished = true, open = false;
  for (const auto& row : rows) {
    const auto& t = row.task;
    const bool code = row.attempt && !row.attempt->branch_name.empty();
    const bool landed = row.landing.state == "landed";
    if (t.status == "done" && code && !row.attempt->result_commit.empty() && !landed) to_land = true;
    // A blocked task waits for its answer, not for a worker.
    if (t.status == "dispatched" || t.status == "running") open = true;
    if (t.status == "cancelled") continue;
    if (t.status != "done" || (code && !landed)) finished = false;
  }
  if (to_land && !land_) {
    TRY(StartLand());
    moved = true;
  }
  TRY(Notify());
  waiting_for_you_ = told_.size();
  ShowProgress(rows);
  if (finished && !land_ && !rows.empty()) return std::optional<int>(0);
  if (o_.until_idle && !moved && !open && !land_ && told_.size() > 0 && told_.size() == told_before) {
    // Idle once the person has been told (or the notifier has given up).
    if (notifier_) {
      TRY_ASSIGN(const int64_t unsent, notifier_->Undelivered());
      if (unsent > 0) return std::optional<int>();
    }
    Say("idle", "", "nothing can move without a person: " + std::to_string(told_.size()) + " thing(s) wait for you");
    return std::optional<int>(10);
  }
  return std::optional<int>();
}

Status Driver::WaitForNews() {
  store::WaitInput in;
  in.run_id = o_.run_id;
  in.event_types = store::kRunEventTypes;
  in.after_event_id = cursor_;
  in.max_events = 50;
  auto wait = kLongestWait;
  if (auto due = runners_->NextDue(); due && *due < wait) wait = std::max(*due, std::chrono::milliseconds(10));
  in.timeout = wait;
  TRY_ASSIGN(auto result, vs_.WaitForEvents(Context::Background(), in));
  for (const auto& e : result.events) {
    if (auto word = EventWord(e.type); !word.empty()) Say(word, e.task_id, e.summary);
  }
  cursor_ = result.next_event_id;
  return {};
}

Result<int> Driver::Run() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // The runners and lands are reaped by the loop, not by a handler.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);

  TRY(MakeDirs(log_dir_, 0755), "make drive's log folder");
  // Only what happens from now on is told: a drive started again does not
  // repeat the events of the last one.
  TRY(vs_.GetRun(o_.run_id));
  TRY_ASSIGN(cursor_, vs_.LatestRunEventId(o_.run_id));
  if (!o_.notify.empty())
    notifier_.emplace(db_,
                      report::NotifierOptions{.name = std::string(kNotifierName), .run_id = o_.run_id,
                                              .command = o_.notify, .command_limit = kNotifyCommandLimit,
                                              .max_tries = kNotifyTries},
                      notify_log_);
  RunnerSetup setup{.argv_prefix = inbox_, .exec = o_.exec, .lease_seconds = o_.lease_seconds,
                    .log_dir = JoinPath({log_dir_, "runners"}), .dir = "."};
  runners_ = std::make_unique<RunnerPool>(std::move(setup), o_.pools);

  std::optional<int> outcome;
  Status failure;
  while (!stop_requested) {
    auto step = Step();
    if (!step) {
      failure = Fail(step.error());
      break;
    }
    if (*step) {
      outcome = *step;
      break;
    }
    if (auto waited = WaitForNews(); !waited) {
      failure = waited;
      break;
    }
  }
  status_.Show("");
  // The runners hand their threads back as they stop; a land in progress
  // is finished by the next land if it is cut short.
  runners_->Stop(std::chrono::seconds(15));
  if (land_) {
    land_->Terminate();
    for (int i = 0; i < 300 && !land_->Reap(); ++i) ::usleep(50'000);
    land_.reset();
  }
  if (!failure) return Fail(failure.error());
  if (outcome) {
    if (*outcome == 0) Say("finished", "", "every task of run " + o_.run_id + " has landed");
    return *outcome;
  }
  Say("stopped", "", "drive stopped by a signal; start it again with the same flags to go on");
  return 0;
}

}  // namespace

Result<int> Drive(Invocation& inv, db::Db& db, const DriveOptions& options) {
  Driver driver(inv, db, options);
  return driver.Run();
}

}  // namespace cli::vantry
