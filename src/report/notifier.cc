/*
 * Takes notifications from the store to a shell command and records how each try went. A round
 * lets the store decide what is new, with NeedsYouJson rendering the bodies, then delivers what is
 * due; Run repeats rounds until one reports the end. Keep and Deliver also work without Round, for
 * a caller that decides for itself. The store calls share one database and pass the notifier's
 * name as the owner.
 */
#include "report/notifier.h"

#include <algorithm>

#include "report/needs_you.h"
#include "store/vantry/vantry_store.h"
#include "workspace/git.h"

namespace report {
namespace {

// Things sent in one round at most; the rest follow in the next.
constexpr int64_t kBatch = 50;
constexpr std::chrono::seconds kLongestPause{300};

}  // namespace

std::chrono::seconds RetryPause(int64_t failed_tries) {
  if (failed_tries < 1) return std::chrono::seconds(1);
  // Returning here keeps a large count from shifting past the width of int64_t.
  if (failed_tries > 9) return kLongestPause;
  return std::min(kLongestPause, std::chrono::seconds(int64_t{1} << (failed_tries - 1)));
}

Result<bool> Notifier::Round() {
  store::VantryStore vs(db_);
  store::DecideNotificationsInput in{.consumer = options_.name, .run_id = options_.run_id, .kinds = options_.kinds,
                                     .format = [this](const store::NeedsYouEntry& e, const Time& now) {
                                       return NeedsYouJson(e, options_.board_url, now);
                                     }};
  TRY_ASSIGN(auto decided, vs.DecideNotifications(in));
  totals_.cursor = decided.cursor;
  TRY(Deliver(kBatch));
  // Only a single run that has finished, without `follow`, can end the rounds.
  if (options_.follow || options_.run_id.empty() || !decided.run_finished) return false;
  // Counted after delivery because a failed thing may still be waiting for its next try.
  TRY_ASSIGN(auto left, Undelivered());
  return left == 0;
}

Result<bool> Notifier::Keep(const std::string& event_key, std::string_view kind, const std::string& body_json) {
  store::VantryStore vs(db_);
  return vs.KeepNotification(options_.name, {options_.run_id, event_key, std::string(kind), body_json, 0});
}

Result<int64_t> Notifier::Undelivered() {
  store::VantryStore vs(db_);
  return vs.CountUndelivered(options_.name, options_.run_id);
}

// The due list is read once, so a thing gets at most one try per call. A failing command does not
// stop the others, but a failing store call ends the batch.
Status Notifier::Deliver(int64_t limit, std::chrono::milliseconds budget) {
  store::VantryStore vs(db_);
  TRY_ASSIGN(auto due, vs.ListDueNotifications(options_.name, options_.run_id, limit));
  const auto started = std::chrono::steady_clock::now();
  for (const auto& n : due) {
    // The budget is tested between commands, so one already started may run past it. Elapsed time
    // is cast to milliseconds first, as comparing in nanoseconds would overflow with the default
    // budget of milliseconds::max().
    if (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started) >= budget)
      break;
    auto ran = workspace::RunShellCommandWithInput(".", options_.command, n.body_json + "\n", options_.command_limit);
    std::string error;
    if (!ran) {
      error = ran.error().message;
    } else if (!ran->failure.empty()) {
      std::string_view output = ran->output;
      while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.remove_suffix(1);
      // Adds the last line of the output: "trying\nno route\n" gives ": no route". Without a
      // newline rfind returns npos, and npos + 1 wraps to 0, which takes the whole text.
      error = ran->failure + (output.empty() ? "" : ": " + std::string(output.substr(output.rfind('\n') + 1)));
    }
    // Includes the try just made, so with max_tries at 10 the tenth failure gives up.
    const int64_t tries = n.tries + 1;
    if (error.empty()) {
      ++totals_.sent;
      log_ << "sent " << n.kind << " " << n.event_key << "\n";
      // No error and no pause records a success; an error without a pause records giving up, and
      // an error with one schedules another try.
      TRY(vs.RecordNotification(options_.name, n, "", std::nullopt));
    } else if (tries >= options_.max_tries) {
      ++totals_.given_up;
      log_ << "gave up on " << n.event_key << " after " << tries << " tries: " << error << "\n";
      TRY(vs.RecordNotification(options_.name, n, error, std::nullopt));
    } else {
      ++totals_.failed_tries;
      const auto pause = RetryPause(tries);
      log_ << "the command failed for " << n.event_key << " (" << error << "); trying again in " << pause.count()
           << " s\n";
      TRY(vs.RecordNotification(options_.name, n, error, pause));
    }
    log_.flush();
  }
  return {};
}

Status Notifier::Run(const Context& ctx) {
  while (true) {
    auto finished = Round();
    // A busy database falls through to the wait below; any other error ends the loop.
    if (!finished && finished.error().kind != ErrorKind::Busy) return Fail(std::move(finished.error()));
    if (finished && *finished) return {};
    TRY(WaitForNextPoll(ctx, options_.poll));
  }
}

}  // namespace report
