// The fixed words of the system: statuses, message kinds, priorities and
// event types, as the shells complete them and the help lists them. Only
// constants, so there is no source file.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace store {

inline const std::vector<std::string> kThreadStatuses = {"pending", "claimed", "in_progress", "blocked",
                                                         "done",    "failed",  "cancelled"};
// The statuses `inbox update` moves a thread to.
inline const std::vector<std::string> kUpdateStatuses = {"in_progress", "blocked"};
inline const std::vector<std::string> kMessageKinds = {"task",   "event",  "progress", "question",
                                                       "answer", "result", "control"};
inline const std::vector<std::string> kPriorities = {"low", "normal", "high"};
inline const std::vector<std::string> kTaskStatuses = {"planned", "ready", "dispatched", "running",
                                                       "blocked", "done",  "failed",     "cancelled"};
inline const std::vector<std::string> kRunEventTypes = {
    "task_ready",      "task_dispatched",       "task_running",     "task_blocked",    "task_done",
    "task_failed",     "task_cancelled",        "task_retried",     "task_reassigned", "task_answered",
    "task_added",      "task_dependency_added", "run_initialized",  "run_cancelled",   "workspace_cleaned",
    "council_started", "council_tallied",       "council_reported", "thread_created"};

// A thread or task status after which nothing moves it any more.
inline bool IsTerminalStatus(std::string_view status) {
  return status == "done" || status == "failed" || status == "cancelled";
}

}  // namespace store
