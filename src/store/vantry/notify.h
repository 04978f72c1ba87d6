// The notifier's records: what it decided to tell a person about a run (or
// every run), each kept until its command took it, and how far it has read
// the event log. Deciding and every delivery's record are one transaction
// each, so a notifier that stops anywhere resumes without missing or
// repeating a thing.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "store/vantry/needs_you.h"

namespace store {

// The kinds a notifier tells of: the needs-you kinds and "done" (the run
// finished).
inline constexpr std::string_view kNotifyDone = "done";
inline const std::vector<std::string> kNotifyKinds = {"question", "failed", "land_failed", "stalled", "done"};

// What a notifier sends for a thing it decided on: the JSON object its
// command reads. A run that finished is an entry of kind "done" with only
// its run id, text and since set.
using NotifyFormat = std::function<std::string(const NeedsYouEntry&, const Time& now)>;

struct DecideNotificationsInput {
  std::string consumer;                  // the notifier's name: its cursor and outbox are its own
  std::string run_id;                    // empty: every run
  std::set<std::string, std::less<>> kinds;  // of kNotifyKinds
  NotifyFormat format;
};

struct DecidedNotifications {
  int64_t cursor = 0;    // the last event read
  size_t added = 0;      // things newly waiting to be sent
  bool started = false;  // the notifier's first decision: its cursor was made now
  // The run followed is done or cancelled (never for every run).
  bool run_finished = false;
};

struct Notification {
  std::string run_id, event_key, kind, body_json;
  int64_t tries = 0;  // before this one
};

}  // namespace store
