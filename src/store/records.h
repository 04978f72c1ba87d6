// The shared rows of the inbox tables (threads, messages, artifacts, events),
// their row readers and writers, and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"
#include "protocol/json_writer.h"

namespace store {

struct Thread {
  std::string thread_id, run_id, task_id, subject, created_by, assigned_to, status, priority;
  std::string latest_message_id;  // NULL reads as empty
  Time created_at, updated_at;
};

struct Artifact {
  std::string artifact_id, message_id, path, kind;
  std::string metadata_json;  // raw JSON
  Time created_at;
};

struct Message {
  std::string message_id, thread_id, from_agent, to_agent, kind, summary, body;
  std::string payload_json;  // raw JSON
  Time created_at;
  std::vector<Artifact> artifacts;  // filled by operations that load them
};

struct Event {
  int64_t event_id = 0;
  std::string run_id, task_id, thread_id, source, event_type, message_id, summary;
  std::string payload_json;  // raw JSON
  Time created_at;
};

struct EventInput {
  std::string run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json;
  Time created_at;
};

// Column lists in row-reader order. Qualify("t", kThreadColumns) prefixes
// every column with "t.".
inline constexpr std::string_view kThreadColumns =
    "thread_id, run_id, task_id, subject, created_by, assigned_to, status, priority, latest_message_id, "
    "created_at, updated_at";
inline constexpr std::string_view kMessageColumns =
    "message_id, thread_id, from_agent, to_agent, kind, summary, body, payload_json, created_at";
inline constexpr std::string_view kArtifactColumns = "artifact_id, message_id, path, kind, metadata_json, created_at";
inline constexpr std::string_view kEventColumns =
    "event_id, run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, created_at";
std::string Qualify(std::string_view alias, std::string_view columns);
// " (did you mean X?)" for an id `wanted` that names nothing, among the ids
// `sql` selects (with `scope` as its one parameter unless empty); the
// not-found errors of runs, tasks and threads end with it.
Result<std::string> SuggestId(db::Db& db, const std::string& sql, std::string_view scope, std::string_view wanted);

// Row readers: each reads the columns of its list above, in order, from
// where the row reader stands.
Thread ReadThread(db::Row& row);
Message ReadMessage(db::Row& row);
Artifact ReadArtifact(db::Row& row);
Event ReadEvent(db::Row& row);

// "thread not found: <id>" when missing. Used on the handle or inside an
// open transaction alike (the connection carries the transaction).
Result<Thread> SelectThread(db::Db& db, std::string_view thread_id);

Status InsertEvent(db::Tx& tx, const EventInput& input);
Status InsertMessage(db::Tx& tx, const Message& message);
Status UpdateThreadState(db::Tx& tx, std::string_view thread_id, std::string_view status, std::string_view assigned_to,
                         std::string_view latest_message_id, const Time& updated_at);

// Artifacts of the given messages, each list in stored (created_at) order.
Result<std::map<std::string, std::vector<Artifact>>> LoadArtifactsForMessageIds(
    db::Db& db, const std::vector<std::string>& message_ids);
// Loads and attaches the artifacts of every message in the list.
Status AttachArtifacts(db::Db& db, std::vector<Message>& messages);

// JSON forms in declared member order.
void WriteJson(protocol::JsonWriter& w, const Thread& t);
void WriteJson(protocol::JsonWriter& w, const Message& m);
void WriteJson(protocol::JsonWriter& w, const Artifact& a);
void WriteJson(protocol::JsonWriter& w, const Event& e);
void WriteJsonTime(protocol::JsonWriter& w, std::string_view key, const Time& t);

}  // namespace store
