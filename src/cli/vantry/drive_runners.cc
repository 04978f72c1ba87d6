/*
 * Turns the --workers text into pools and keeps one child process running for each slot of those
 * pools. ParseWorkers yields the pools, RunnerPool lays them out as slots, and a call of Tend
 * moves a slot at most one step: a dead process is reported and given a due time, or a due slot is
 * started. There is no thread or timer here, so the owner has to keep calling Tend, and NextDue
 * tells it when the next start falls due. Stop and the destructor end the processes.
 */
#include "cli/vantry/drive_runners.h"

#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cli/frame/inputs.h"

namespace cli::vantry {
namespace {

using Clock = std::chrono::steady_clock;

// The pause before a runner that died is started again: 1 s, doubling up to
// a minute. A runner that ran a minute or more before it died counts as a
// fresh start.
constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::seconds kLongestPause{60};
constexpr std::chrono::seconds kHealthyRun{60};
// Tend compares with ==, so a person is called once in a streak, at the third death, and not again
// at the fourth.
constexpr int kDeathsBeforeAPerson = 3;

// One death gives 1 s, three give 4 s, and seven double to 64 s, which the last line cuts to 60 s.
// The loop ends once the cap is reached, so a long streak can't overflow the pause.
std::chrono::milliseconds PauseAfter(int deaths) {
  auto pause = std::chrono::milliseconds(kFirstPause);
  for (int i = 1; i < deaths && pause < kLongestPause; ++i) pause *= 2;
  return std::min<std::chrono::milliseconds>(pause, kLongestPause);
}

std::string Name(const WorkerPool& pool, int number) { return pool.agent + " #" + std::to_string(number); }

}  // namespace

Result<std::vector<WorkerPool>> ParseWorkers(std::string_view workers, std::string_view run_id) {
  auto count = [](std::string_view text) -> std::optional<int64_t> {
    // Four digits at most keep n within 9999, so the sum below needs no overflow check.
    if (text.empty() || text.size() > 4) return std::nullopt;
    int64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const auto refuse = [&] {
    return std::unexpected(InvalidInputError("--workers takes a number (0 to 9999) or ROLE=N,... (backend=3,frontend=2), not " +
                                             Quote(workers)));
  };
  std::vector<WorkerPool> pools;
  // Without '=' the whole text is one count for a single pool with an empty role; blank text is
  // refused, while 0 gives no pools.
  if (workers.find('=') == std::string_view::npos) {
    auto n = count(TrimSpace(workers));
    if (!n) return refuse();
    if (*n > 0) pools.push_back({"", *n, "worker@" + std::string(run_id)});
    return pools;
  }
  for (const auto& item : SplitCommaList(workers)) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return refuse();
    std::string role(TrimSpace(std::string_view(item).substr(0, eq)));
    auto n = count(TrimSpace(std::string_view(item).substr(eq + 1)));
    if (role.empty() || !n) return refuse();
    for (const auto& p : pools)
      if (p.role == role) return std::unexpected(InvalidInputError("--workers names role " + role + " twice"));
    if (*n > 0) pools.push_back({role, *n, role + "@" + std::string(run_id)});
  }
  return pools;
}

RunnerPool::RunnerPool(RunnerSetup setup, std::vector<WorkerPool> pools)
    : setup_(std::move(setup)), pools_(std::move(pools)) {
  // Slots point into pools_, so pools_ must not change after this. Due is set to now, which makes
  // the first Tend start them all.
  for (const auto& pool : pools_)
    for (int i = 1; i <= pool.size; ++i) slots_.push_back(Slot{&pool, i, std::nullopt, 0, Clock::now(), {}});
}

RunnerPool::~RunnerPool() { Stop(std::chrono::seconds(10)); }

Result<workspace::AgentProcess> RunnerPool::Start(const Slot& slot) const {
  std::vector<std::string> argv = setup_.argv_prefix;
  argv.insert(argv.end(), {"work", "--agent", slot.pool->agent, "--exec", setup_.exec});
  if (setup_.lease_seconds > 0) argv.insert(argv.end(), {"--lease-seconds", std::to_string(setup_.lease_seconds)});
  // exec replaces the shell with the runner, so signals and the wait status are the runner's own.
  std::string command = "exec";
  for (const auto& a : argv) command.append(" ").append(ShellQuote(a));
  TRY(MakeDirs(setup_.log_dir, 0755), "make the runners' log folder");
  std::string log = slot.pool->agent + "-" + std::to_string(slot.number) + ".log";
  // A slash in the agent's name would otherwise make the log path point into a subfolder.
  for (char& c : log)
    if (c == '/') c = '_';
  return workspace::AgentProcess::Start({.command = command,
                                         .dir = setup_.dir,
                                         .log_path = JoinPath({setup_.log_dir, log}),
                                         .env = {}});
}

std::vector<RunnerNews> RunnerPool::Tend() {
  std::vector<RunnerNews> news;
  const auto now = Clock::now();
  for (auto& slot : slots_) {
    if (slot.process) {
      auto ended = slot.process->Reap();
      if (!ended) continue;
      slot.process.reset();
      // A run of 60 s or more restarts the count at 1, not 0, because this death counts too.
      slot.deaths_in_a_row = now - slot.started >= kHealthyRun ? 1 : slot.deaths_in_a_row + 1;
      const auto pause = PauseAfter(slot.deaths_in_a_row);
      slot.due = now + pause;
      RunnerNews n;
      n.text = "runner " + Name(*slot.pool, slot.number) + " ended (" + workspace::DescribeWaitStatus(*ended) +
               "); starting it again in " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) +
               " s";
      n.needs_you = slot.deaths_in_a_row == kDeathsBeforeAPerson;
      if (n.needs_you) n.text += "; it died " + std::to_string(kDeathsBeforeAPerson) + " times in a row";
      news.push_back(std::move(n));
      continue;
    }
    if (now < slot.due) continue;
    auto started = Start(slot);
    // A failed start lengthens the same streak as a death, so it backs off and calls a person
    // likewise.
    if (!started) {
      slot.deaths_in_a_row += 1;
      slot.due = now + PauseAfter(slot.deaths_in_a_row);
      news.push_back({"runner " + Name(*slot.pool, slot.number) + " could not start: " + started.error().message,
                      slot.deaths_in_a_row == kDeathsBeforeAPerson});
      continue;
    }
    slot.process.emplace(std::move(*started));
    slot.started = now;
  }
  return news;
}

std::optional<std::chrono::milliseconds> RunnerPool::NextDue() const {
  std::optional<std::chrono::milliseconds> next;
  const auto now = Clock::now();
  for (const auto& slot : slots_) {
    // A running slot has no due time, so its death doesn't shorten this wait.
    if (slot.process) continue;
    auto in = std::chrono::duration_cast<std::chrono::milliseconds>(slot.due - now);
    if (in.count() < 0) in = std::chrono::milliseconds(0);
    if (!next || in < *next) next = in;
  }
  return next;
}

void RunnerPool::Stop(std::chrono::milliseconds grace) {
  bool any = false;
  // All are signalled before any is waited for, so they share one grace period. Slots keep their
  // due times, so a Tend after Stop would start runners again.
  for (auto& slot : slots_)
    if (slot.process) {
      slot.process->Terminate();
      any = true;
    }
  if (!any) return;
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    bool running = false;
    for (auto& slot : slots_)
      if (slot.process && !slot.process->Reap()) running = true;
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& slot : slots_) slot.process.reset();  // kills and reaps what is left
}

}  // namespace cli::vantry
