// What waits for a person, as the board shows it and the notifier sends
// it: the command that acts on each entry, and the entry as one JSON object.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "store/vantry/needs_you.h"

namespace report {

// The exact command line that acts on the entry: `vantry answer ...` for a
// question, `vantry retry ...` for a failure, `vantry land ... --on-failure
// retry` for a land failure, `vantry rescue ...` for stalled work.
std::string NeedsYouCommand(const store::NeedsYouEntry& entry);

// "asks", "failed", "could not land", "stalled": the entry's heading word.
std::string NeedsYouLabel(const store::NeedsYouEntry& entry);

// {"kind", "run", "task", "text", "command", "link", "key", "who", "since",
//  "detail"} in that order; "link" only when `board_url` is given (the
// run's page under it).
std::string NeedsYouJson(const store::NeedsYouEntry& entry, const std::string& board_url, const Time& now);

// The link to the run's page on a board at `board_url` ("" when none).
std::string RunPageLink(const std::string& board_url, const std::string& run_id);

// Entries per run id, in the order given.
std::map<std::string, std::vector<store::NeedsYouEntry>> NeedsYouByRun(std::vector<store::NeedsYouEntry> entries);

}  // namespace report
