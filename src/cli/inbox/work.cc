// work: a worker that runs an agent's command on each of its tasks. It
// takes the agent's next thread as `inbox next` does, runs the command in
// the attempt's worktree (or a scratch folder of the thread's own), keeps
// the lease alive while the command runs, and reports the thread done or
// failed from how the command ended and what it committed:
//   inbox work --agent bob --exec 'my-agent --non-interactive --prompt-file "$INBOX_PROMPT_FILE"'
// The agent's liveness comes from its process: a live agent is never
// rescued however long it thinks, and a runner that died shows as stalled
// one lease after its last renewal.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/paths.h"
#include "base/time.h"
#include "cli/frame/inputs.h"
#include "cli/inbox/commands.h"
#include "cli/inbox/guide.h"
#include "cli/inbox/thread_command.h"
#include "db/open.h"
#include "store/inbox/inbox_store.h"
#include "store/stored_json.h"
#include "store/vantry/landing.h"
#include "store/vantry/records.h"
#include "workspace/agent_process.h"
#include "workspace/attempt_remote.h"
#include "workspace/git.h"

namespace cli::inbox {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Time between asking an agent to end and killing it.
constexpr seconds kStopGrace{10};
constexpr size_t kTailBytes = 4000;
// The longest pause between two attempts to claim a thread; Run shortens it when the idle limit is
// nearer.
constexpr milliseconds kIdlePoll{1000};
// Renewal comes at a third of the lease, so 3 seconds gives one renewal a second.
constexpr int64_t kShortestLease = 3;
const std::vector<std::string> kCommitModes = {"auto", "never"};

// The checked form of the flags. The action rejects negative numbers and turns a zero idle-exit or
// timeout into an empty optional, so Runner needs no checks of its own.
struct WorkOptions {
  std::string agent, exec, repo;
  int64_t lease_seconds = 0;
  int64_t max_tasks = 0;              // 0: no limit
  std::optional<seconds> idle_exit;   // none: wait for work for ever
  std::optional<seconds> timeout;     // none: no limit on the agent
  bool commit_auto = true;
};

// SIGINT, SIGTERM and SIGHUP stop the runner; SIGCHLD says an agent ended.
// All four are blocked and read from a signalfd, so the runner sleeps in one
// poll whatever it waits for; the mask goes back as it was at the end.
class RunnerSignals {
 public:
  // A signal must be blocked to be read from a signalfd; unblocked, it would take its usual
  // effect, which for the three stop signals is to end the process.
  RunnerSignals() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set_, sig);
    ::sigprocmask(SIG_BLOCK, &set_, &saved_);
    // Non-blocking, so that Drain ends when nothing is queued instead of hanging. This is the
    // constructor's last call, so errno still tells the reason when ok() is false.
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~RunnerSignals() {
    if (fd_ >= 0) ::close(fd_);
    ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  // A copy would close the descriptor and restore the mask a second time.
  RunnerSignals(const RunnerSignals&) = delete;
  RunnerSignals& operator=(const RunnerSignals&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sleeps until a signal comes or the time passes.
  void Wait(milliseconds timeout) {
    Drain();
    struct pollfd p {fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 60'000)));
    Drain();
  }
  // The number of stop signals read since construction. It never goes back, so callers compare it
  // with zero or with a count they kept. Signals of one kind that are pending together are merged
  // by the kernel and count once.
  int stops() {
    Drain();
    return stops_;
  }
  // Zero until a stop has been read; call stops() first, since this does not read the descriptor
  // itself.
  int last_stop() const { return last_stop_; }

 private:
  // Takes every queued signal. SIGCHLD is read and dropped: its only use is to wake the poll, and
  // the agent's end is found by Reap.
  void Drain() {
    struct signalfd_siginfo info;
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) {
        ++stops_;
        last_stop_ = static_cast<int>(info.ssi_signo);
      }
    }
  }
  sigset_t set_{}, saved_{};
  int fd_ = -1;
  int stops_ = 0, last_stop_ = 0;
};

// SIGTERM gives "SIGTERM", as sigabbrev_np returns "TERM"; a number it has no name for gives
// "signal N".
std::string SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig);
}

std::string HostName() {
  // Zero-filled and passed one byte short, so the name stays terminated even when gethostname
  // truncates it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Valid UTF-8 with no control characters but line breaks and tabs, so that
// an agent's raw output can go into a message: anything else reads "?".
std::string PrintableText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    uint32_t rune = 0;
    size_t n = DecodeRune(raw, i, &rune);
    // Not decodable here: one byte becomes one "?" and decoding starts again at the next byte, so
    // a single bad byte does not swallow the text after it.
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    // Covers the control characters below 0x20, DEL, and the range 0x80 to 0x9f. A terminal colour
    // code such as ESC [31m comes out as "?[31m", and a carriage return as "?".
    if ((rune < 0x20 && rune != '\n' && rune != '\t') || (rune >= 0x7f && rune < 0xa0)) {
      out += '?';
    } else {
      out.append(raw.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The last kTailBytes of the log, from a line start where there is one.
std::string LogTail(const std::string& log_path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(log_path, ec);
  // A log that cannot be measured or read gives an empty tail, so a report is still made without
  // it.
  if (ec) return "";
  // The extra 4096 bytes leave room for output written between measuring and reading.
  auto text = ReadFile(log_path, static_cast<size_t>(size) + 4096);
  if (!text) return "";
  std::string_view t = *text;
  if (t.size() > kTailBytes) {
    // A log of 10,000 bytes is cut to start at byte 6,000, probably within a line, so the text up
    // to the first line break is dropped too. With no break, or only one at the very end, the cut
    // text is kept; a character split by the cut then reads "?".
    t = t.substr(t.size() - kTailBytes);
    if (auto nl = t.find('\n'); nl != std::string_view::npos && nl + 1 < t.size()) t = t.substr(nl + 1);
  }
  return PrintableText(t);
}

// The last few lines of a tail, for a one-line report.
std::string LastLines(std::string_view tail, size_t lines) {
  while (!tail.empty() && tail.back() == '\n') tail.remove_suffix(1);
  // Walks back one line break per line wanted. For "a\nb\nc" and two lines, pos goes 5, 3, 1 and
  // the result starts at 2: "b\nc". With fewer lines than asked for, the whole tail is returned.
  size_t pos = tail.size();
  for (size_t n = 0; n < lines && pos > 0; ++n) {
    pos = tail.rfind('\n', pos - 1);
    if (pos == std::string_view::npos) return std::string(tail);
  }
  return std::string(tail.substr(pos == 0 ? 0 : pos + 1));
}

// Whole seconds, rounded down: 1.9 seconds gives 1. The steady clock keeps this right when the
// system time is changed.
int64_t SecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<seconds>(Clock::now() - start).count();
}

// The agent and git run in other directories, where a relative path would mean another file. If
// the path cannot be resolved it is returned as given.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : CleanPath(abs.string());
}

// One line to standard output per event, or one JSON object per line.
class Reporter {
 public:
  explicit Reporter(Invocation& inv) : inv_(inv) {}
  // A field is written as a number when number is set, and then text is ignored; otherwise text is
  // written as a string.
  struct Field {
    std::string key, text;
    std::optional<int64_t> number;
  };
  // The fields go out only in JSON mode and the text only in plain mode, so both must tell the
  // event. Each line is flushed, or a reader on a pipe would see it only once the buffer filled.
  void Say(std::string_view event, const std::vector<Field>& fields, const std::string& text) {
    if (inv_.json()) {
      protocol::JsonWriter w;
      w.BeginObject().Field("event", event);
      for (const auto& f : fields) f.number ? (void)w.FieldInt(f.key, *f.number) : (void)w.Field(f.key, f.text);
      w.EndObject();
      inv_.out() << w.Take() << "\n" << std::flush;
    } else {
      inv_.out() << text << "\n" << std::flush;
    }
  }

 private:
  Invocation& inv_;
};

// What the task message of a taken thread says.
struct TaskFacts {
  // An empty string means the payload did not give the value. Work takes its decisions from that:
  // no worktree path means a scratch folder, a remote means a push at the end.
  std::string run_id, task_id, title, worktree_path, branch_name, base_commit, remote;
  int64_t attempt_no = 0;
  std::vector<std::string> verify;  // commands to run before the work counts
  std::string acceptance;           // raw JSON, when there is any
};

// Starts from what the thread itself says and lets the payload add to it, so a thread with no
// payload, or one that is not a JSON object, can still be worked on.
TaskFacts ReadTaskFacts(const std::optional<std::string>& payload, const store::Thread& thread) {
  TaskFacts f;
  f.run_id = thread.run_id;
  f.task_id = thread.task_id;
  f.title = thread.subject;
  if (!payload) return f;
  // With exceptions turned off, malformed JSON yields a discarded value, which the object test
  // below also turns away.
  const auto json = nlohmann::json::parse(*payload, nullptr, false);
  if (!json.is_object()) return f;
  auto text = [&](const char* key) { return store::PayloadText(*payload, key); };
  f.worktree_path = text("worktree_path");
  f.branch_name = text("branch_name");
  f.base_commit = text("base_commit");
  f.remote = text("remote");
  // A payload without a title leaves the thread's subject in place.
  if (!text("title").empty()) f.title = text("title");
  // Anything but an integer leaves the attempt number at 0, and PromptText then looks for no
  // previous attempt.
  if (auto a = json.find("attempt_no"); a != json.end() && a->is_number_integer()) f.attempt_no = a->get<int64_t>();
  if (auto a = json.find("acceptance"); a != json.end()) f.acceptance = a->dump();
  // Verify commands travel in the payload as a list of shell commands.
  if (auto v = json.find("verify"); v != json.end() && v->is_array())
    for (const auto& c : *v)
      if (c.is_string() && !IsBlank(c.get<std::string>())) f.verify.push_back(c.get<std::string>());
  return f;
}

// Takes threads one at a time. Run claims a thread and hands it to Work, which prepares the
// folder, starts the agent, watches it and judges how it ended; Finish stores the verdict. The
// invocation, database and signals are held by reference and must outlive the runner.
class Runner {
 public:
  Runner(Invocation& inv, db::Db& db, WorkOptions options, RunnerSignals& signals)
      : inv_(inv), db_(db), inbox_(db), opts_(std::move(options)), signals_(signals), say_(inv) {}

  Status Run();

 private:
  // Finished covers failed and lost threads as well as good ones: Run goes on to the next.
  // Interrupted means a stop signal came while the agent ran, and ends Run.
  enum class Outcome { Finished, Interrupted };
  Result<Outcome> Work(store::NextResult next);
  Status Finish(const store::Thread& thread, bool failed, const std::string& summary, const std::string& body,
                const std::string& log_path, const std::string& tail);
  Result<std::string> PromptText(const store::Thread& thread, const TaskFacts& facts);
  std::string StateDir() const;
  std::string DatabaseForAgents() const;

  Invocation& inv_;
  db::Db& db_;
  store::InboxStore inbox_;
  WorkOptions opts_;
  RunnerSignals& signals_;
  Reporter say_;
  // Host and process ID go with the claim and with each renewal, so both name the same runner.
  const std::string host_ = HostName();
  const int64_t pid_ = ::getpid();
};

// Beside a database file (its folder's .agents), or below the working
// directory for a server's database.
std::string Runner::StateDir() const {
  const std::string location = db_.Location();
  if (db::IsServerLocation(location) || location.empty() || location == ":memory:")
    return JoinPath({Absolute("."), ".agents"});
  return JoinPath({ParentDir(Absolute(location)), ".agents"});
}

// A file path is made absolute because the agent gets it in COORD_DB and runs in another
// directory.
std::string Runner::DatabaseForAgents() const {
  const std::string location = db_.Location();
  return db::IsServerLocation(location) ? location : Absolute(location);
}

// Puts together the worker guide, the task, its acceptance and verify commands, how the previous
// attempt ended, and the questions and answers. Sections with nothing to say are left out.
Result<std::string> Runner::PromptText(const store::Thread& thread, const TaskFacts& facts) {
  TRY_ASSIGN(auto detail, inbox_.GetThreadForAgent(thread.thread_id, "", store::MarkRead::No));
  std::string out = GuideText(*inv_.command().Root(), "worker");
  out += "\n# Task: " + facts.title + "\n";
  out += "Thread " + thread.thread_id;
  if (!facts.task_id.empty())
    out += ", run " + facts.run_id + ", task " + facts.task_id + ", attempt " + std::to_string(facts.attempt_no);
  out += "\n";
  if (!facts.worktree_path.empty())
    out += "Work in the worktree " + facts.worktree_path + " (branch " + facts.branch_name + ").\n";
  bool task_seen = false;
  std::string answers;
  for (const auto& m : detail.messages) {
    // Only the first task message gives the summary and instructions; later ones are passed over.
    // Questions and answers are collected apart, since they are printed after the sections still
    // to come.
    if (m.kind == "task" && !task_seen) {
      task_seen = true;
      out += "\n## Summary\n" + m.summary + "\n";
      if (!m.body.empty()) out += "\n## Instructions\n" + m.body + (m.body.ends_with('\n') ? "" : "\n");
    } else if (m.kind == "question" || m.kind == "answer") {
      answers += "- " + m.kind + " from " + m.from_agent + ": " + m.summary + (m.body.empty() ? "" : "\n  " + m.body) + "\n";
    }
  }
  if (!facts.acceptance.empty()) out += "\n## Acceptance\n" + facts.acceptance + "\n";
  if (!facts.verify.empty()) {
    out += "\n## Verify (run by the runner before the work counts)\n";
    for (const auto& v : facts.verify) out += "- " + v + "\n";
  }
  if (facts.attempt_no > 1 && !facts.task_id.empty()) {
    // The previous attempt's own ending: why this one exists.
    auto previous = store::SelectAttempt(db_, facts.run_id, facts.task_id, facts.attempt_no - 1);
    // A previous attempt that cannot be found or has no thread only leaves this section out. Once
    // a thread is named, failing to read it fails the whole prompt. Attempt 3 looks up attempt 2.
    if (previous && !previous->thread_id.empty()) {
      TRY_ASSIGN(auto before, inbox_.GetThreadForAgent(previous->thread_id, "", store::MarkRead::No));
      // Searched from the back, so the last result or control message is the one quoted.
      for (auto it = before.messages.rbegin(); it != before.messages.rend(); ++it) {
        if (it->kind != "result" && it->kind != "control") continue;
        out += "\n## The previous attempt\n" + it->summary + "\n" + (it->body.empty() ? "" : it->body + "\n");
        break;
      }
    }
  }
  if (!answers.empty()) out += "\n## Questions and answers so far\n" + answers;
  return out;
}

// Closes the thread as done or failed. An error from the store is returned, and through Work it
// ends Run.
Status Runner::Finish(const store::Thread& thread, bool failed, const std::string& summary, const std::string& body,
                      const std::string& log_path, const std::string& tail) {
  store::CompleteInput done{.thread_id = thread.thread_id,
                            .agent = opts_.agent,
                            .summary = summary,
                            .body = body,
                            .payload_json = "",
                            .failed = failed,
                            .artifacts = {}};
  // Threads that fail before a log exists pass an empty path and get no artifact. Otherwise the
  // tail is stored beside the path, readable where the log file itself is not.
  if (!log_path.empty()) {
    store::JsonMap metadata;
    metadata.Set("tail", tail);
    done.artifacts.push_back({log_path, "log", metadata.Marshal()});
  }
  TRY(inbox_.CompleteThread(done));
  return {};
}

// Sees one claimed thread through to its end. Trouble with the task itself goes through fail_early
// or failed, which close the thread and return Finished so that the runner carries on; an error
// passed up by TRY ends the runner.
Result<Runner::Outcome> Runner::Work(store::NextResult next) {
  const store::Thread thread = next.claimed.thread;
  const TaskFacts facts = ReadTaskFacts(next.payload, thread);
  const Clock::time_point started = Clock::now();
  // For failures before the agent's log is set up; failed, further down, does the same with the
  // log attached.
  auto fail_early = [&](const std::string& reason) -> Result<Outcome> {
    TRY(Finish(thread, true, reason, "", "", ""));
    say_.Say("failed", {{"thread_id", thread.thread_id, {}}, {"reason", reason, {}}},
             "failed " + thread.thread_id + ": " + reason);
    return Outcome::Finished;
  };

  // Where the agent works and where its log and prompt go (never inside
  // the work tree, where they would be committed).
  std::string dir = facts.worktree_path, keep_dir;
  // Both are needed to judge committed work: the base to count commits from, the branch to push
  // to. Without them the task is judged by the command's exit and its verify commands alone.
  const bool code = !facts.branch_name.empty() && !facts.base_commit.empty();
  // For a pushed attempt the worktree is made from this machine's clone, and its path replaces the
  // one in the payload. Run asks for such threads only when a repo was given.
  if (!facts.remote.empty() && next.payload) {
    auto made = workspace::ProvideRemoteWorktree(*next.payload, opts_.repo, "");
    if (!made) return fail_early("no worktree: " + made.error().message);
    dir = made->worktree_path;
  }
  // The overload taking an error code does not throw: a path that cannot be examined counts as
  // missing.
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec))
    return fail_early("worktree " + dir + " is missing: the attempt's work cannot be done elsewhere");
  const bool server = db::IsServerLocation(db_.Location());
  if (!dir.empty() && (server || !facts.remote.empty())) {
    // In a linked worktree this is a folder of its own below the main repository's .git/worktrees,
    // so each worktree keeps its own logs. Git ends the path with a line break, hence the trim
    // below.
    auto git_dir = workspace::RunGit(dir, {"rev-parse", "--absolute-git-dir"});
    if (!git_dir) return fail_early("worktree " + dir + " is no git worktree: " + git_dir.error().message);
    keep_dir = std::string(TrimSpace(*git_dir)) + "/inbox-work";
  } else {
    keep_dir = JoinPath({StateDir(), "logs"});
  }
  // Must come after the choice of keep_dir: a scratch folder filled in earlier would be taken for
  // a worktree there and asked for its git directory. It is named by thread, so a thread taken
  // again finds the same folder.
  if (dir.empty()) {
    dir = JoinPath({StateDir(), "scratch", thread.thread_id});
    TRY(MakeDirs(dir, 0755));
  }
  TRY(MakeDirs(keep_dir, 0755));
  const std::string log_path = JoinPath({keep_dir, thread.thread_id + ".log"});
  const std::string prompt_path = JoinPath({keep_dir, thread.thread_id + ".prompt.md"});
  TRY_ASSIGN(auto prompt, PromptText(thread, facts));
  {
    // The prompt is written by appending, so one left from an earlier run of this thread would
    // stay in front of the new one. The log is kept on purpose and only added to.
    std::error_code rm;
    std::filesystem::remove(prompt_path, rm);
  }
  TRY(AppendToFile(prompt_path, prompt));
  // Appending nothing makes sure the log exists before its path is put on the thread.
  TRY(AppendToFile(log_path, ""));

  // The log is named on the thread from the start, so `inbox show` finds it
  // while the agent runs.
  TRY(inbox_.UpdateThreadStatus({.thread_id = thread.thread_id,
                                 .agent = opts_.agent,
                                 .status = "in_progress",
                                 .summary = "agent started by inbox work on " + host_ + " (pid " +
                                            std::to_string(pid_) + ")",
                                 .body = "log: " + log_path,
                                 .payload_json = "",
                                 .artifacts = {{log_path, "log", "{}"}}}));

  say_.Say("took",
           {{"thread_id", thread.thread_id, {}},
            {"run_id", facts.run_id, {}},
            {"task_id", facts.task_id, {}},
            {"attempt_no", "", facts.attempt_no},
            {"path", dir, {}},
            {"log", log_path, {}}},
           "took " + thread.thread_id + " (run " + facts.run_id + ", task " + facts.task_id + ", attempt " +
               std::to_string(facts.attempt_no) + ") in " + dir);

  std::vector<std::string> env = {"INBOX_THREAD=" + thread.thread_id,     "INBOX_AGENT=" + opts_.agent,
                                  "INBOX_RUN=" + facts.run_id,            "INBOX_TASK=" + facts.task_id,
                                  "INBOX_ATTEMPT=" + std::to_string(facts.attempt_no),
                                  "INBOX_PROMPT_FILE=" + prompt_path,    "COORD_DB=" + DatabaseForAgents()};
  // Set only for a real worktree; an agent in a scratch folder can tell by its absence.
  if (!facts.worktree_path.empty() || !facts.remote.empty()) env.push_back("INBOX_WORKTREE=" + dir);
  TRY_ASSIGN(auto agent, workspace::AgentProcess::Start({opts_.exec, dir, log_path, env}));

  // A lease of 10 seconds gives 3333 ms: multiplying before dividing keeps the fraction of a
  // second.
  const auto renew_every = milliseconds(opts_.lease_seconds * 1000 / 3);
  Clock::time_point next_renew = Clock::now() + renew_every;
  // Counted from the start of Work, so preparing the worktree uses up part of the limit. Without a
  // limit the latest possible time stands in, and the comparisons below need no special case.
  const Clock::time_point deadline = opts_.timeout ? started + *opts_.timeout : Clock::time_point::max();
  // kill_at is empty until the agent has been asked to end; last_output is empty until the log's
  // size has been seen to change.
  std::optional<Clock::time_point> kill_at, last_output;
  uintmax_t log_size = 0;
  std::string stopped;  // why the runner ended the agent; empty while it runs on its own
  bool timed_out = false, interrupted = false;
  int stops_seen = signals_.stops();
  StatusLine status(inv_.terminal(), inv_.err());
  // The first reason wins: later calls change neither the reason nor the end of the grace period.
  auto begin_stop = [&](std::string why) {
    if (!stopped.empty()) return;
    stopped = std::move(why);
    agent.Terminate();
    kill_at = Clock::now() + kStopGrace;
  };

  int wait_status = 0;
  for (;;) {
    // Looked at first in each pass, so an agent that has already ended is not then called timed
    // out or sent a signal.
    if (auto ended = agent.Reap()) {
      wait_status = *ended;
      break;
    }
    const auto now = Clock::now();
    // Output is noticed by the log's size alone. If the size cannot be read, the last known time
    // stays.
    if (auto size = std::filesystem::file_size(log_path, ec); !ec && size != log_size) {
      log_size = size;
      last_output = now;
    }
    // Once the agent is being ended the lease is no longer renewed.
    if (now >= next_renew && stopped.empty()) {
      // The output age stays unset until the agent has written something, which keeps "silent so
      // far" apart from "wrote just now".
      store::LeaseRunner runner{host_, pid_, std::nullopt};
      if (last_output) runner.output_age = std::chrono::duration_cast<milliseconds>(now - *last_output);
      // Busy and internal errors say nothing about who holds the thread, so they are tried again.
      // Any other refusal is taken to mean the thread is lost, and the agent is ended.
      auto renewed = inbox_.RenewLease({thread.thread_id, opts_.agent, opts_.lease_seconds, runner});
      if (renewed) {
        next_renew = now + renew_every;
      } else if (renewed.error().Is(ErrorKind::Busy) || renewed.error().Is(ErrorKind::Internal)) {
        next_renew = now + milliseconds(500);  // the lease has two thirds left: try again soon
      } else {
        begin_stop("renewal refused: " + renewed.error().message);
      }
    }
    // Skipped when a stop is already under way, so a refused renewal is not turned into a
    // time-out.
    if (now >= deadline && stopped.empty()) {
      timed_out = true;
      begin_stop("timed out after " + FormatDuration(opts_.timeout->count()));
    }
    // The first signal asks the agent to end, a later one kills it at once. A signal during a
    // time-out's grace period still sets interrupted, although the time-out stays as the reason.
    if (const int stops = signals_.stops(); stops > stops_seen) {
      if (!interrupted) {
        interrupted = true;
        begin_stop("runner stopped by " + SignalName(signals_.last_stop()));
      } else {
        agent.Kill();  // a second signal: no more grace
      }
      stops_seen = stops;
    }
    // Repeated on each pass after the grace period, until Reap sees the end.
    if (kill_at && now >= *kill_at) agent.Kill();
    status.Show(thread.thread_id + ": agent running " + FormatDuration(SecondsSince(started)) +
                (last_output ? ", last output " + FormatDuration(SecondsSince(*last_output)) + " ago" : ""));
    Clock::time_point wake = std::min({next_renew, deadline, kill_at.value_or(Clock::time_point::max()),
                                       now + milliseconds(1000)});
    signals_.Wait(std::chrono::duration_cast<milliseconds>(wake - now) + milliseconds(1));
  }

  const std::string tail = LogTail(log_path);
  const std::string how = workspace::DescribeWaitStatus(wait_status);
  const std::string elapsed = FormatDuration(SecondsSince(started));
  // The reason becomes the thread's summary; the body carries the longer evidence, such as the
  // last 20 lines of the log.
  auto failed = [&](const std::string& reason, const std::string& body) -> Result<Outcome> {
    TRY(Finish(thread, true, reason, body, log_path, tail));
    say_.Say("failed", {{"thread_id", thread.thread_id, {}}, {"reason", reason, {}}, {"log", log_path, {}}},
             "failed " + thread.thread_id + ": " + reason);
    return Outcome::Finished;
  };

  // Tested before the time-out, since both flags can be set, and a runner told to stop must return
  // Interrupted.
  if (interrupted) {
    // Handed back at once, so that the leader sees it stalled now.
    auto released = inbox_.ReleaseLease({thread.thread_id, opts_.agent, stopped + "; the agent was ended (" + how +
                                                                            "); its log: " + log_path});
    say_.Say("stopped", {{"thread_id", thread.thread_id, {}}, {"reason", stopped, {}}, {"log", log_path, {}}},
             "stopped " + thread.thread_id + ": " + stopped + (released ? "; thread handed back" : ""));
    return Outcome::Interrupted;
  }
  // What is left here is a refused renewal. The thread is not completed or released, because
  // either would act on a thread this runner no longer holds.
  if (!stopped.empty() && !timed_out) {
    // Cancelled, rescued or reassigned: the thread is somebody else's now.
    say_.Say("stopped", {{"thread_id", thread.thread_id, {}}, {"reason", stopped, {}}, {"log", log_path, {}}},
             "stopped " + thread.thread_id + ": " + stopped);
    return Outcome::Finished;
  }
  if (timed_out) return failed(stopped, LastLines(tail, 20));
  // Only a plain exit with status 0 passes; another status or death by a signal fails the thread,
  // with the last log line in the summary.
  if (how != "exit 0") return failed(how + ": " + LastLines(tail, 1), LastLines(tail, 20));

  std::string summary = "agent finished in " + elapsed;
  if (code && !dir.empty()) {
    // Lists changed and untracked files, one a line, and nothing when the tree has no changes.
    // With --commit never that list becomes the body of the failure.
    TRY_ASSIGN(auto changes, workspace::RunGit(dir, {"status", "--porcelain"}));
    if (!IsBlank(changes)) {
      if (!opts_.commit_auto) return failed("uncommitted changes left", changes);
      store::TaskAttempt attempt;
      attempt.run_id = facts.run_id;
      attempt.task_id = facts.task_id;
      attempt.attempt_no = facts.attempt_no;
      // The subject reads like "T7: Add the parser". The blank line before the trailer matters:
      // git recognises trailers only in a paragraph of their own at the end.
      const std::string message = facts.task_id + ": " + facts.title + "\n\nVantry-Task: " +
                                  store::LandingTrailerValue(attempt) + "\n";
      // Stages new, changed and deleted files alike, except those git ignores.
      auto added = workspace::RunGit(dir, {"add", "-A"});
      if (!added) return failed("could not commit what the agent left: " + added.error().message, "");
      std::vector<std::string> commit = {"commit", "-q", "-m", message};
      // Without an address git may refuse to commit, so the agent's name stands in. The -c options
      // belong to git itself and must come before the word commit, hence the insertion at the
      // front.
      if (auto email = workspace::RunGit(dir, {"config", "user.email"}); !email || IsBlank(*email)) {
        commit.insert(commit.begin(), {"-c", "user.name=" + opts_.agent, "-c",
                                       "user.email=" + opts_.agent + "@inbox-work.invalid"});
      }
      auto committed = workspace::RunGit(dir, commit);
      if (!committed) return failed("could not commit what the agent left: " + committed.error().message, "");
    }
    // Run after the commit and in order, up to the first failure. Files a check writes are
    // therefore not part of the commit made above.
    for (const auto& check : facts.verify) {
      TRY_ASSIGN(auto ran, workspace::RunShellCommand(dir, check));
      if (!ran.failure.empty())
        return failed("verify failed: " + check + ": " + ran.failure, LastLines(PrintableText(ran.output), 20));
    }
    // Counts commits reachable from HEAD but not from the base, the agent's own as well as the one
    // made above. An agent that exits with 0 but leaves none has failed.
    TRY_ASSIGN(auto count, workspace::RunGit(dir, {"rev-list", "--count", facts.base_commit + "..HEAD"}));
    const std::string commits(TrimSpace(count));
    if (commits == "0") return failed("no result: nothing was committed", LastLines(tail, 20));
    if (!facts.remote.empty()) {
      // Pushed before the thread is closed: reporting it done first could leave a finished task
      // whose commits exist only on this machine.
      if (auto pushed = workspace::PushAttemptWork(dir, facts.remote, facts.branch_name); !pushed)
        return failed(pushed.error().message, "");
    }
    summary = commits + (commits == "1" ? " commit" : " commits");
  } else {
    // With no branch to judge, the checks run in the agent's folder and no commit is asked for.
    for (const auto& check : facts.verify) {
      TRY_ASSIGN(auto ran, workspace::RunShellCommand(dir, check));
      if (!ran.failure.empty())
        return failed("verify failed: " + check + ": " + ran.failure, LastLines(PrintableText(ran.output), 20));
    }
  }
  // Stored first, announced second, so "done" is printed only for a thread the store has accepted
  // as done.
  TRY(Finish(thread, false, summary, LastLines(tail, 20), log_path, tail));
  say_.Say("done",
           {{"thread_id", thread.thread_id, {}}, {"summary", summary, {}}, {"elapsed", elapsed, {}}, {"log", log_path, {}}},
           "done " + thread.thread_id + " in " + elapsed + ": " + summary);
  return Outcome::Finished;
}

// Claims and works until the task limit, a stop signal, the idle limit or an error ends it. The
// first two return success.
Status Runner::Run() {
  int64_t taken = 0;
  Clock::time_point idle_since = Clock::now();
  // Holds thread IDs and messages already written to standard error; the same ones come back at
  // each poll and are told once.
  std::set<std::string> told;
  store::NextInput input{.agent = opts_.agent,
                         .lease_seconds = opts_.lease_seconds,
                         .need_worktree = store::NeedWorktree::No,
                         .runner = store::LeaseRunner{host_, pid_, std::nullopt},
                         .remote_work = opts_.repo.empty() ? store::RemoteWork::Skip : store::RemoteWork::Take};
  for (;;) {
    // Both tests come before the claim, so no thread is taken only to be dropped. The second also
    // catches a stop that came while Work was running checks after the agent had ended.
    if (opts_.max_tasks > 0 && taken >= opts_.max_tasks) return {};
    if (signals_.stops() > 0) return {};
    auto next = inbox_.ClaimNextThread(Context::Background(), input);
    if (next) {
      for (const auto& id : next->skipped)
        if (told.insert(id).second)
          inv_.err() << "left " << id << " pending: its attempt was pushed to a remote; a runner with --repo takes it\n";
      // Counted when claimed, so failed threads use up max-tasks too.
      ++taken;
      TRY_ASSIGN(auto outcome, Work(std::move(*next)));
      if (outcome == Outcome::Interrupted) return {};
      // Idle time runs from the end of the last task; a long task does not use it up. The next
      // claim follows without a pause.
      idle_since = Clock::now();
      continue;
    }
    const Error& e = next.error();
    if (e.Is(ErrorKind::NoMatchingWork)) {
      // The bare message is the ordinary empty inbox and stays quiet; a longer one has something
      // to explain and is shown once.
      if (e.message != "no matching work" && told.insert(e.message).second) inv_.err() << e.message << "\n";
    } else if (!e.Is(ErrorKind::Busy)) {
      return Fail(e);
    }
    milliseconds pause = kIdlePoll;
    if (opts_.idle_exit) {
      const auto left = idle_since + *opts_.idle_exit - Clock::now();
      if (left <= Clock::duration::zero()) {
        // Going idle after some work is a normal end; having taken nothing at all is an error, so
        // a script can tell the two apart.
        if (taken > 0) return {};
        return Fail(NoMatchingWorkError("no matching work: nothing to take in " +
                                        FormatDuration(opts_.idle_exit->count())));
      }
      // With 400 ms left the pause is 401 ms: the cast rounds down, and the extra millisecond
      // avoids waking just before the limit.
      pause = std::min(pause, std::chrono::duration_cast<milliseconds>(left) + milliseconds(1));
    }
    signals_.Wait(pause);
  }
}

// Turns a flag where 0 means "no limit" into an optional: 0 gives none, 60 gives 60 seconds, and a
// negative number is refused.
Result<std::optional<seconds>> OptionalSeconds(Invocation& inv, const std::string& flag) {
  const int64_t value = inv.Int(flag);
  if (value < 0) return Fail(InvalidInputError(flag + " must not be negative"));
  if (value == 0) return std::optional<seconds>();
  return std::optional<seconds>(seconds(value));
}

}  // namespace

std::unique_ptr<Command> NewWorkCommand() {
  auto cmd = std::make_unique<Command>("work", "Run an agent's command on each of its tasks, until stopped");
  cmd->String("agent", "Agent whose threads are taken")
      .Text("exec", "The agent's command, run through sh -c in the task's worktree for each thread")
      .Int("lease-seconds", "Lease duration in seconds (at least 3); renewed at a third of it while the command runs",
           store::kDefaultLeaseSeconds)
      .Int("max-tasks", "Stop after this many threads; 0 for no limit")
      .Int("idle-exit", "Stop after this many seconds with nothing to take (exit 10 when nothing was taken at all); "
                        "0 waits for ever")
      .Int("timeout", "End the command after this many seconds and fail the thread; 0 for no limit")
      .String("commit", "What to do with changes the command left uncommitted: commit them, or fail the thread",
              "auto")
      .Choices("commit", kCommitModes, ChoiceRule::One)
      .String("repo", "This machine's clone of the team's repository, for attempts pushed to a remote")
      .Examples(
          "# one worker for bob: a coding agent in non-interactive mode on each task\n"
          "inbox work --agent bob --exec 'my-agent --non-interactive --prompt-file \"$INBOX_PROMPT_FILE\"'\n"
          "# on another machine, in a clone of the team's repository; stop after an idle minute\n"
          "inbox work --agent carol --repo ~/src/app --idle-exit 60 --exec ./agent.sh");
  // The flags are checked before the signals are blocked or the database is opened, so a bad one
  // fails without side effects there.
  cmd->action = [](Invocation& inv) -> Status {
    WorkOptions opts;
    TRY_ASSIGN(opts.agent, RequireAgent(ActingAgent(inv), "agent is required"));
    opts.exec = inv.String("exec");
    if (IsBlank(opts.exec)) return Fail(InvalidInputError("exec is required: the agent's command"));
    opts.lease_seconds = inv.Int("lease-seconds");
    if (opts.lease_seconds < kShortestLease)
      return Fail(InvalidInputError("lease-seconds must be at least " + std::to_string(kShortestLease)));
    opts.max_tasks = inv.Int("max-tasks");
    if (opts.max_tasks < 0) return Fail(InvalidInputError("max-tasks must not be negative"));
    TRY_ASSIGN(opts.idle_exit, OptionalSeconds(inv, "idle-exit"));
    TRY_ASSIGN(opts.timeout, OptionalSeconds(inv, "timeout"));
    opts.commit_auto = inv.String("commit") == "auto";
    opts.repo = inv.String("repo");
    if (!opts.repo.empty()) opts.repo = Absolute(opts.repo);
    // Called only for its error, which ends the command here, before a thread has been claimed.
    TRY(workspace::GitTimeLimit());
    // Made before the database is opened, so that threads started from here on inherit the blocked
    // mask. Being declared first it is also destroyed last, and the old mask returns after the
    // runner and the database are gone.
    RunnerSignals signals;
    if (!signals.ok()) return Fail(NewError("watch signals: " + SystemErrorText(errno)));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    Runner runner(inv, db, std::move(opts), signals);
    return runner.Run();
  };
  return cmd;
}

}  // namespace cli::inbox
