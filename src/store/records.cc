#include "store/records.h"

#include <sqlite3.h>

#include <algorithm>

#include "store/primitives.h"
#include "base/strings.h"
#include "base/time.h"

namespace store {

std::string Qualify(std::string_view alias, std::string_view columns) {
  std::string out;
  size_t pos = 0;
  while (pos <= columns.size()) {
    size_t comma = columns.find(',', pos);
    if (comma == std::string_view::npos) comma = columns.size();
    std::string_view col = TrimSpace(columns.substr(pos, comma - pos));
    if (!out.empty()) out += ", ";
    out += alias;
    out += '.';
    out += col;
    pos = comma + 1;
  }
  return out;
}

Thread ScanThread(const db::Stmt& r, int c) {
  Thread t;
  t.thread_id = r.Text(c + 0);
  t.run_id = r.Text(c + 1);
  t.task_id = r.Text(c + 2);
  t.subject = r.Text(c + 3);
  t.created_by = r.Text(c + 4);
  t.assigned_to = r.Text(c + 5);
  t.status = r.Text(c + 6);
  t.priority = r.Text(c + 7);
  t.latest_message_id = r.Text(c + 8);
  t.created_at = ParseTime(r.Text(c + 9));
  t.updated_at = ParseTime(r.Text(c + 10));
  return t;
}

Message ScanMessage(const db::Stmt& r, int c) {
  Message m;
  m.message_id = r.Text(c + 0);
  m.thread_id = r.Text(c + 1);
  m.from_agent = r.Text(c + 2);
  m.to_agent = r.Text(c + 3);
  m.kind = r.Text(c + 4);
  m.summary = r.Text(c + 5);
  m.body = r.Text(c + 6);
  m.payload_json = r.Text(c + 7);
  m.created_at = ParseTime(r.Text(c + 8));
  return m;
}

Artifact ScanArtifact(const db::Stmt& r, int c) {
  Artifact a;
  a.artifact_id = r.Text(c + 0);
  a.message_id = r.Text(c + 1);
  a.path = r.Text(c + 2);
  a.kind = r.Text(c + 3);
  a.metadata_json = r.Text(c + 4);
  a.created_at = ParseTime(r.Text(c + 5));
  return a;
}

Event ScanEvent(const db::Stmt& r, int c) {
  Event e;
  e.event_id = r.Int(c + 0);
  e.run_id = r.Text(c + 1);
  e.task_id = r.Text(c + 2);
  e.thread_id = r.Text(c + 3);
  e.source = r.Text(c + 4);
  e.event_type = r.Text(c + 5);
  e.message_id = r.Text(c + 6);
  e.summary = r.Text(c + 7);
  e.payload_json = r.Text(c + 8);
  e.created_at = ParseTime(r.Text(c + 9));
  return e;
}

Result<Thread> SelectThread(db::Db& db, std::string_view thread_id) {
  auto stmt = db.Prepare("SELECT " + std::string(kThreadColumns) + " FROM threads WHERE thread_id = ?");
  if (!stmt) return Fail(Wrap("scan thread", stmt.error()));
  stmt->BindAll(thread_id);
  auto row = stmt->Step();
  if (!row) return Fail(Wrap("scan thread", row.error()));
  if (!*row) return Fail(KindError(ErrorKind::ThreadNotFound, thread_id));
  return ScanThread(*stmt);
}

Status InsertEvent(db::Db& tx, const EventInput& in) {
  auto changed = tx.Execute(
      "INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      in.run_id, in.task_id, in.thread_id, in.source, in.event_type, in.message_id, in.summary,
      NormalizeJson(in.payload_json), FormatTime(in.created_at));
  if (!changed) return Fail(Wrap("insert event", changed.error()));
  return {};
}

Status InsertMessage(db::Db& tx, const Message& m) {
  auto changed = tx.Execute(
      "INSERT INTO messages (message_id, thread_id, from_agent, to_agent, kind, summary, body, payload_json, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      m.message_id, m.thread_id, m.from_agent, m.to_agent, m.kind, m.summary, m.body, m.payload_json,
      FormatTime(m.created_at));
  if (!changed) return Fail(Wrap("insert message", changed.error()));
  return {};
}

Status UpdateThreadState(db::Db& tx, std::string_view thread_id, std::string_view status,
                         std::string_view assigned_to, std::string_view latest_message_id, const Time& updated_at) {
  auto changed = tx.Execute(
      "UPDATE threads SET status = ?, assigned_to = ?, latest_message_id = ?, updated_at = ? WHERE thread_id = ?",
      status, assigned_to, latest_message_id, FormatTime(updated_at), thread_id);
  if (!changed) return Fail(Wrap("update thread state", changed.error()));
  return {};
}

Result<std::map<std::string, std::vector<Artifact>>> LoadArtifactsForMessageIds(
    db::Db& db, const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<Artifact>> out;
  // A long thread has more messages than one statement may bind parameters,
  // so the IDs go in chunks. All artifacts of one message land in the same
  // chunk, so each list keeps its order.
  const size_t limit = static_cast<size_t>(std::max(1, sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
  const size_t chunk = std::min<size_t>(500, limit);
  for (size_t begin = 0; begin < ids.size(); begin += chunk) {
    const size_t n = std::min(chunk, ids.size() - begin);
    // The artifacts of one message share their created_at; rowid keeps them
    // in the order they were stored.
    auto stmt = db.Prepare("SELECT " + std::string(kArtifactColumns) + " FROM artifacts WHERE message_id IN (" +
                           Placeholders(static_cast<int>(n)) + ") ORDER BY created_at ASC, rowid ASC");
    if (!stmt) return Fail(Wrap("query artifacts", stmt.error()));
    for (size_t i = 0; i < n; ++i) stmt->Bind(static_cast<int>(i + 1), ids[begin + i]);
    while (true) {
      auto row = stmt->Step();
      if (!row) return Fail(Wrap("iterate artifacts", row.error()));
      if (!*row) break;
      Artifact a = ScanArtifact(*stmt);
      out[a.message_id].push_back(std::move(a));
    }
  }
  return out;
}

Status AttachArtifacts(db::Db& db, std::vector<Message>& messages) {
  std::vector<std::string> ids;
  ids.reserve(messages.size());
  for (const auto& m : messages) ids.push_back(m.message_id);
  auto loaded = LoadArtifactsForMessageIds(db, ids);
  if (!loaded) return Fail(loaded.error());
  for (auto& m : messages) {
    auto it = loaded->find(m.message_id);
    if (it != loaded->end()) m.artifacts = it->second;
  }
  return {};
}

void WriteJsonTime(protocol::JsonWriter& w, std::string_view key, const Time& t) {
  w.Field(key, FormatTime(t));
}

void WriteJson(protocol::JsonWriter& w, const Thread& t) {
  w.BeginObject()
      .Field("thread_id", t.thread_id)
      .Field("run_id", t.run_id)
      .Field("task_id", t.task_id)
      .Field("subject", t.subject)
      .Field("created_by", t.created_by)
      .Field("assigned_to", t.assigned_to)
      .Field("status", t.status)
      .Field("priority", t.priority)
      .FieldOmitEmpty("latest_message_id", t.latest_message_id);
  WriteJsonTime(w, "created_at", t.created_at);
  WriteJsonTime(w, "updated_at", t.updated_at);
  w.EndObject();
}

void WriteJson(protocol::JsonWriter& w, const Artifact& a) {
  w.BeginObject()
      .Field("artifact_id", a.artifact_id)
      .Field("message_id", a.message_id)
      .Field("path", a.path)
      .Field("kind", a.kind)
      .FieldRaw("metadata_json", a.metadata_json);
  WriteJsonTime(w, "created_at", a.created_at);
  w.EndObject();
}

void WriteJson(protocol::JsonWriter& w, const Message& m) {
  w.BeginObject()
      .Field("message_id", m.message_id)
      .Field("thread_id", m.thread_id)
      .Field("from_agent", m.from_agent)
      .Field("to_agent", m.to_agent)
      .Field("kind", m.kind)
      .Field("summary", m.summary)
      .Field("body", m.body)
      .FieldRaw("payload_json", m.payload_json);
  WriteJsonTime(w, "created_at", m.created_at);
  if (!m.artifacts.empty()) {
    w.Key("artifacts").BeginArray();
    for (const auto& a : m.artifacts) WriteJson(w, a);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(protocol::JsonWriter& w, const Event& e) {
  w.BeginObject()
      .FieldInt("event_id", e.event_id)
      .Field("run_id", e.run_id)
      .Field("task_id", e.task_id)
      .FieldOmitEmpty("thread_id", e.thread_id)
      .Field("source", e.source)
      .Field("event_type", e.event_type)
      .FieldOmitEmpty("message_id", e.message_id)
      .Field("summary", e.summary)
      .FieldRaw("payload_json", e.payload_json);
  WriteJsonTime(w, "created_at", e.created_at);
  w.EndObject();
}

}  // namespace store
