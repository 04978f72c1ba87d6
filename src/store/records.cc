/*
 * Maps rows of the threads, messages, artifacts and events tables to records, writes events,
 * messages and thread state, and prints records as JSON. The readers take columns by position, so
 * each depends on a SELECT that names them in the same order. The writers run in the caller's
 * transaction and never commit, which lets a message, its event and the thread's new state be
 * saved together. Artifacts are loaded apart from their messages and joined to them by message id.
 */
#include "store/records.h"


#include <algorithm>

#include "base/strings.h"
#include "base/time.h"
#include "store/sql_text.h"
#include "store/stored_json.h"

namespace store {

// Qualify("t", "thread_id, run_id") gives "t.thread_id, t.run_id". The text is cut at every comma,
// so it must be a list of plain column names, at least one; an expression with a comma inside
// would be split in two.
std::string Qualify(std::string_view alias, std::string_view columns) {
  std::string out;
  size_t pos = 0;
  while (pos <= columns.size()) {
    size_t comma = columns.find(',', pos);
    // The last column has no comma after it. Taking the end of the text instead puts pos one past
    // the end below, which stops the loop.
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

// Each read takes the next column, so this order must match kThreadColumns. Most fields are text:
// two swapped columns would still compile and read, only into the wrong fields.
Thread ReadThread(db::Row& r) {
  Thread t;
  t.thread_id = r.Text();
  t.run_id = r.Text();
  t.task_id = r.Text();
  t.subject = r.Text();
  t.created_by = r.Text();
  t.assigned_to = r.Text();
  t.status = r.Text();
  t.priority = r.Text();
  t.latest_message_id = r.Text();
  t.created_at = r.Timestamp();
  t.updated_at = r.Timestamp();
  return t;
}

// Leaves `artifacts` empty; AttachArtifacts fills it in a separate step.
Message ReadMessage(db::Row& r) {
  Message m;
  m.message_id = r.Text();
  m.thread_id = r.Text();
  m.from_agent = r.Text();
  m.to_agent = r.Text();
  m.kind = r.Text();
  m.summary = r.Text();
  m.body = r.Text();
  m.payload_json = r.Text();
  m.created_at = r.Timestamp();
  return m;
}

// The order must match kArtifactColumns. The message_id read here is what
// LoadArtifactsForMessageIds groups by.
Artifact ReadArtifact(db::Row& r) {
  Artifact a;
  a.artifact_id = r.Text();
  a.message_id = r.Text();
  a.path = r.Text();
  a.kind = r.Text();
  a.metadata_json = r.Text();
  a.created_at = r.Timestamp();
  return a;
}

Event ReadEvent(db::Row& r) {
  Event e;
  e.event_id = r.Int();
  e.run_id = r.Text();
  e.task_id = r.Text();
  e.thread_id = r.Text();
  e.source = r.Text();
  e.event_type = r.Text();
  e.message_id = r.Text();
  e.summary = r.Text();
  e.payload_json = r.Text();
  e.created_at = r.Timestamp();
  return e;
}

// `sql` must give the id as its first column, and take one parameter when `scope` is given but
// none when it is empty.
Result<std::string> SuggestId(db::Db& db, const std::string& sql, std::string_view scope, std::string_view wanted) {
  // Only on the way to a not-found error. A failed read is the error: it
  // may have ended the caller's transaction.
  std::vector<std::string> ids;
  TRY_ASSIGN(auto stmt, scope.empty() ? db.Query(sql) : db.Query(sql, scope), "look for a close id");
  TRY(stmt.ForEach([&](db::Row& r) { ids.push_back(r.Text()); }), "look for a close id");
  return DidYouMean(wanted, ids);
}

Result<Thread> SelectThread(db::Db& db, std::string_view thread_id) {
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT " + std::string(kThreadColumns) + " FROM threads WHERE thread_id = ?", thread_id),
             "scan thread");
  TRY_ASSIGN(auto thread, stmt.One(ReadThread), "scan thread");
  if (!thread) {
    // Among the ids that begin as this one does (a range of the primary
    // key): a slip past the first characters of a long id.
    std::string suggestion;
    // An id of eight characters or fewer gets no suggestion. For "thr_abcd1234" the range runs
    // from "thr_abcd" up to "thr_abcd\x7f", which holds the ids that go on from there with a
    // printable ASCII character; the LIMIT bounds how many are compared.
    if (thread_id.size() > 8) {
      const std::string start(thread_id.substr(0, 8));
      std::vector<std::string> ids;
      TRY_ASSIGN(auto near,
                 db.Query("SELECT thread_id FROM threads WHERE thread_id >= ? AND thread_id < ? LIMIT 200", start,
                          start + "\x7f"),
                 "look for a close id");
      TRY(near.ForEach([&](db::Row& r) { ids.push_back(r.Text()); }), "look for a close id");
      suggestion = DidYouMean(thread_id, ids);
    }
    return Fail(KindError(ErrorKind::ThreadNotFound, std::string(thread_id) + suggestion));
  }
  return std::move(*thread);
}

// The statement names no event_id, so the database assigns it. A blank payload is stored as "{}",
// which keeps the column usable as raw JSON in WriteJson; other text is stored unchecked.
Status InsertEvent(db::Tx& tx, const EventInput& in) {
  TRY(tx.Execute("INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, "
                 "payload_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 in.run_id, in.task_id, in.thread_id, in.source, in.event_type, in.message_id, in.summary,
                 NormalizeJson(in.payload_json), FormatTime(in.created_at)),
      "insert event");
  return {};
}

// Unlike InsertEvent this stores the payload exactly as given, so the caller must have normalised
// it before. The artifacts of `m` are not written here.
Status InsertMessage(db::Tx& tx, const Message& m) {
  TRY(tx.Execute(
          "INSERT INTO messages (message_id, thread_id, from_agent, to_agent, kind, summary, body, payload_json, "
          "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          m.message_id, m.thread_id, m.from_agent, m.to_agent, m.kind, m.summary, m.body, m.payload_json,
          FormatTime(m.created_at)),
      "insert message");
  return {};
}

// Sets all four columns every time: to keep the assignee, a caller passes the present one again.
// The number of rows changed is not looked at, so an unknown thread id still returns success; read
// the thread first in the same transaction.
Status UpdateThreadState(db::Tx& tx, std::string_view thread_id, std::string_view status, std::string_view assigned_to,
                         std::string_view latest_message_id, const Time& updated_at) {
  TRY(tx.Execute(
          "UPDATE threads SET status = ?, assigned_to = ?, latest_message_id = ?, updated_at = ? WHERE thread_id = ?",
          status, assigned_to, latest_message_id, FormatTime(updated_at), thread_id),
      "update thread state");
  return {};
}

// The ids should be distinct, as one repeated in two chunks would get its artifacts listed twice.
// A message without artifacts has no entry in the map, and an empty list of ids runs no query.
Result<std::map<std::string, std::vector<Artifact>>> LoadArtifactsForMessageIds(db::Db& db,
                                                                                const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<Artifact>> out;
  // A long thread has more messages than one statement may bind parameters,
  // so the IDs go in chunks. All artifacts of one message land in the same
  // chunk, so each list keeps its order.
  const size_t limit = db.MaxParameters();
  // With room for 500 parameters or more, 1200 ids go as 500, 500 and 200.
  const size_t chunk = std::min<size_t>(500, limit);
  for (size_t begin = 0; begin < ids.size(); begin += chunk) {
    const size_t n = std::min(chunk, ids.size() - begin);
    // The artifacts of one message share their created_at; rowid keeps them
    // in the order they were stored.
    TRY_ASSIGN(auto stmt,
               db.Prepare("SELECT " + std::string(kArtifactColumns) + " FROM artifacts WHERE message_id IN (" +
                          Placeholders(static_cast<int>(n)) + ") ORDER BY created_at ASC, rowid ASC"),
               "query artifacts");
    // SQL parameters count from 1, the vector from 0. There must be as many binds as placeholders,
    // which is why both use n.
    for (size_t i = 0; i < n; ++i) stmt.Bind(static_cast<int>(i + 1), ids[begin + i]);
    TRY(stmt.ForEach([&](db::Row& r) {
      Artifact a = ReadArtifact(r);
      // The map entry is found before push_back moves the artifact, so message_id is still intact
      // when it serves as the key.
      out[a.message_id].push_back(std::move(a));
    }),
        "iterate artifacts");
  }
  return out;
}

// Loads for all messages together rather than with a query for each. When the load fails, no
// message has been changed.
Status AttachArtifacts(db::Db& db, std::vector<Message>& messages) {
  std::vector<std::string> ids;
  ids.reserve(messages.size());
  for (const auto& m : messages) ids.push_back(m.message_id);
  TRY_ASSIGN(auto loaded, LoadArtifactsForMessageIds(db, ids));
  for (auto& m : messages) {
    auto it = loaded.find(m.message_id);
    if (it != loaded.end()) m.artifacts = it->second;
  }
  return {};
}

// Gives times in JSON the same spelling that the insert and update statements store.
void WriteJsonTime(protocol::JsonWriter& w, std::string_view key, const Time& t) { w.Field(key, FormatTime(t)); }

// Only latest_message_id is left out when empty; the other fields are always written, so a reader
// can count on their keys.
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

// The metadata goes in raw, as nested JSON and not as a quoted string, so the stored text must
// itself be valid JSON or the whole output is broken.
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
  // The key is missing when there are no artifacts, so a message that never went through
  // AttachArtifacts prints just like one that has none.
  if (!m.artifacts.empty()) {
    w.Key("artifacts").BeginArray();
    for (const auto& a : m.artifacts) WriteJson(w, a);
    w.EndArray();
  }
  w.EndObject();
}

// An event need not belong to a thread or a message, and those two ids are then left out; run_id
// and task_id are written even when empty.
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
