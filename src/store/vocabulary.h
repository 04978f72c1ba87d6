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
// What a commit outside its task's write scope meets in the attempt's worktree.
inline const std::vector<std::string> kScopeEnforcements = {"warn", "refuse"};
inline const std::vector<std::string> kTaskStatuses = {"planned", "ready", "dispatched", "running",
                                                       "blocked", "done",  "failed",     "cancelled"};
inline const std::vector<std::string> kRunEventTypes = {
    "task_ready",      "task_dispatched",       "task_running",     "task_blocked",    "task_done",
    "task_failed",     "task_cancelled",        "task_retried",     "task_reassigned", "task_answered",
    "task_added",      "task_dependency_added", "run_initialized",  "run_cancelled",   "workspace_cleaned",
    "council_started", "council_tallied",       "council_reported", "thread_created",  "task_rescued",
    "task_landed",     "task_land_failed",      "task_scope_widened"};
// The events the inbox writes on a thread; a dispatched thread's carry its
// run, so a leader may wait for them too.
inline const std::vector<std::string> kThreadEventTypes = {
    "thread_message_sent", "thread_claimed", "thread_renewed",   "thread_in_progress", "thread_blocked",
    "thread_replied",      "thread_done",    "thread_failed",    "thread_cancelled",   "thread_reply",
    "thread_released"};

// Council settings.
inline const std::vector<std::string> kCouncilModes = {"brainstorm", "review"};
inline const std::vector<std::string> kCouncilTargetTypes = {"text", "repo", "mixed"};
inline const std::vector<std::string> kCouncilOutputModes = {"markdown", "json", "both"};
inline const std::vector<std::string> kCouncilSimilarities = {"strict", "normal"};

// How a value outside these vocabularies is refused, in the programs' own
// words (the command line checks them first, the store again).
inline constexpr std::string_view kPriorityRefusal = "priority must be one of low, normal, high";
inline constexpr std::string_view kCouncilModeRefusal = "mode must be brainstorm or review";
inline constexpr std::string_view kCouncilTargetTypeRefusal = "target-type must be text, repo, or mixed";
inline constexpr std::string_view kCouncilOutputRefusal = "output must be markdown, json, or both";
inline constexpr std::string_view kCouncilSimilarityRefusal = "similarity must be strict or normal";

inline bool IsOneOf(const std::vector<std::string>& vocabulary, std::string_view word) {
  return std::find(vocabulary.begin(), vocabulary.end(), word) != vocabulary.end();
}

// A thread or task status after which nothing moves it any more.
inline bool IsTerminalStatus(std::string_view status) {
  return status == "done" || status == "failed" || status == "cancelled";
}

}  // namespace store
