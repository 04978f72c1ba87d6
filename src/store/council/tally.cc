// Council tally: read each finished reviewer's output from its latest result
// message, validate every finding, group them and replace the run's stored
// findings and groups in one transaction. Reviewer output is outside input:
// anything it holds ends in an invalid-input error naming the reviewer and
// the finding, never in a crash or a partly replaced tally.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/council/council_store.h"
#include "store/stored_json.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"
#include "store/vocabulary.h"

namespace store {

namespace {

// Turns the finished reviewers' messages into stored findings and groups. TallyCouncil drives it:
// it reconciles the run, opens the transaction, checks that the reviewers have ended, and has
// CollectCouncilFindings load, decode and check each one's output. Decoding first settles the
// shape of the JSON, and the collector then checks the values, so an error can name the finding.
// Only when all findings are accepted are the old rows deleted and the new ones and the event
// written. A later tally of the same run therefore replaces the rows but adds another event.
Error InvalidInput(std::string_view detail) { return KindError(ErrorKind::InvalidInput, detail); }
Error InvalidState(std::string_view detail) { return KindError(ErrorKind::InvalidState, detail); }

using Json = nlohmann::json;

// A string member: absent and null read as empty, any other kind fails.
bool ReadStringMember(const Json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get_ref<const std::string&>();
  return true;
}

// A member kept as raw JSON text for later checks; empty when absent.
bool ReadRawMember(const Json& object, const char* key, std::string* out) {
  // A null member is kept as the text "null", which NormalizeOptionalJson later turns into the
  // empty array or object.
  auto it = object.find(key);
  if (it == object.end()) return true;
  *out = it->dump();
  return true;
}

// A null item yields a finding with empty fields and is not skipped, so later findings keep their
// positions. CollectCouncilFindings then refuses it for its empty confidence.
bool DecodeFinding(const Json& value, CouncilFindingOutput* out) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  return ReadStringMember(value, "title", &out->title) && ReadStringMember(value, "summary", &out->summary) &&
         ReadStringMember(value, "proposal", &out->proposal) && ReadStringMember(value, "rationale", &out->rationale) &&
         ReadStringMember(value, "confidence", &out->confidence) && ReadRawMember(value, "tags", &out->tags) &&
         ReadRawMember(value, "target_refs", &out->target_refs);
}

// Decodes one candidate text as reviewer output: none when it is not JSON,
// not an object, or a member has the wrong kind. Members not listed are
// ignored; null reads like an absent member.
std::optional<CouncilReviewerOutput> DecodeReviewerOutput(std::string_view text) {
  std::string compact;
  if (!CompactJson(text, &compact)) return std::nullopt;  // also bounds the nesting depth
  // The parse itself is told not to throw, but other calls can: dump() in ReadRawMember throws on
  // a string that is not valid UTF-8. The catch turns that into "not reviewer output".
  try {
    Json parsed = Json::parse(DecodableJson(compact), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    CouncilReviewerOutput output;
    // A bare null decodes to an output without a role, which ParseCouncilReviewerOutput refuses.
    if (parsed.is_null()) return output;
    if (!parsed.is_object()) return std::nullopt;
    if (!ReadStringMember(parsed, "reviewer_role", &output.reviewer_role)) return std::nullopt;
    auto findings = parsed.find("findings");
    // Absent or null findings mean that the reviewer found nothing, which is a valid answer.
    if (findings != parsed.end() && !findings->is_null()) {
      if (!findings->is_array()) return std::nullopt;
      for (const auto& item : *findings) {
        CouncilFindingOutput finding;
        // One malformed finding rejects the whole text, so a reviewer's output is never counted in
        // part.
        if (!DecodeFinding(item, &finding)) return std::nullopt;
        output.findings.push_back(std::move(finding));
      }
    }
    return output;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

enum class JsonKind { Array, Object };

// Decodes and re-encodes a JSON value of the wanted kind the way stored
// payloads are encoded: compact, object keys in byte order.
Result<std::string> NormalizeOptionalJson(std::string_view raw, JsonKind kind) {
  std::string_view text = TrimSpace(raw);
  // Missing values are stored as "[]" or "{}", so readers of the column need not handle an empty
  // string.
  if (text.empty() || text == "null") return std::string(kind == JsonKind::Array ? "[]" : "{}");
  std::string compact;
  if (!CompactJson(text, &compact)) return Fail(NewError("invalid JSON"));
  char open = kind == JsonKind::Array ? '[' : '{';
  // Compact text has no leading white space, so its first character is enough to tell an array or
  // object from any other kind.
  if (compact.front() != open)
    return Fail(NewError(kind == JsonKind::Array ? "JSON value is not an array" : "JSON value is not an object"));
  // The value is re-encoded as the single member of a wrapper, which is then cut off.
  // {"b":1,"a":2} becomes {"v":{"a":2,"b":1}}, 19 characters; dropping the 5 of the prefix and the
  // closing brace leaves the 13 of {"a":2,"b":1}.
  JsonMap wrapper;
  if (!wrapper.SetDecoded("v", compact)) return Fail(NewError("invalid JSON"));
  std::string encoded = wrapper.Marshal();  // {"v":<value>}
  constexpr std::string_view kPrefix = "{\"v\":";
  // The extra 1 stands for the closing brace and keeps the subtraction below from wrapping around.
  if (encoded.size() < kPrefix.size() + 1 || encoded.compare(0, kPrefix.size(), kPrefix) != 0)
    return Fail(NewError("invalid JSON"));
  return encoded.substr(kPrefix.size(), encoded.size() - kPrefix.size() - 1);
}

// Positions count from 1, as in "reviewer risk-reviewer finding 2 proposal is required".
std::string FindingError(const std::string& role, size_t position, std::string_view what) {
  return "reviewer " + role + " finding " + std::to_string(position) + " " + std::string(what);
}

}  // namespace

// Blank means normal. Case matters, so "Strict" is refused.
Result<CouncilSimilarity> ParseCouncilSimilarity(std::string_view similarity) {
  std::string_view s = TrimSpace(similarity);
  if (s.empty() || s == "normal") return CouncilSimilarity::Normal;
  if (s == "strict") return CouncilSimilarity::Strict;
  return Fail(InvalidInput(kCouncilSimilarityRefusal));
}

// Gives the spelling that ParseCouncilSimilarity accepts; the tally stores it in its event, so a
// blank request is recorded as "normal".
std::string_view CouncilSimilarityName(CouncilSimilarity similarity) {
  return similarity == CouncilSimilarity::Strict ? "strict" : "normal";
}

Result<std::string> NormalizeOptionalJsonArray(std::string_view raw) {
  return NormalizeOptionalJson(raw, JsonKind::Array);
}

Result<std::string> NormalizeOptionalJsonObject(std::string_view raw) {
  return NormalizeOptionalJson(raw, JsonKind::Object);
}

// Tries the message body, then the payload, and the first text that decodes settles the result. A
// body of plain prose is passed over for the payload, but a body that decodes with a missing or
// wrong role fails at once, even if the payload is good.
Result<CouncilReviewerOutput> ParseCouncilReviewerOutput(std::string_view expected_role, const Message& message) {
  bool decode_failed = false;
  for (std::string_view candidate : {std::string_view(message.body), std::string_view(message.payload_json)}) {
    candidate = TrimSpace(candidate);
    // An empty object counts as no output, so it leads to the "did not contain" error and not to a
    // complaint about the role.
    if (candidate.empty() || candidate == "{}") continue;
    auto output = DecodeReviewerOutput(candidate);
    if (!output) {
      decode_failed = true;
      continue;
    }
    if (IsBlank(output->reviewer_role)) return Fail(InvalidInput("reviewer output must include reviewer_role"));
    // The comparison is exact and the role is not trimmed, so a stray space around it is refused.
    if (output->reviewer_role != expected_role)
      return Fail(InvalidInput("reviewer output role " + output->reviewer_role + " does not match expected " +
                               std::string(expected_role)));
    return std::move(*output);
  }
  // Reached when neither text decoded. The flag separates a reviewer that sent something
  // unreadable from one that sent nothing.
  if (decode_failed) return Fail(InvalidInput("reviewer output must be valid JSON"));
  return Fail(InvalidInput("reviewer result message did not contain council output JSON"));
}

// Goes from the task to its latest attempt, from there to the attempt's thread, and takes the
// newest result message in it. Results in the thread of an earlier attempt are not considered.
Result<Message> CouncilStore::LoadCouncilReviewerResultMessage(std::string_view run_id, std::string_view task_id) {
  TRY_ASSIGN(auto task, SelectTask(db_, run_id, task_id));
  if (task.latest_attempt_no == 0)
    return Fail(InvalidState("reviewer task " + std::string(task_id) + " has no attempt"));
  TRY_ASSIGN(auto attempt, SelectAttempt(db_, run_id, task_id, task.latest_attempt_no));
  // rowid breaks a tie between two results written in the same instant.
  TRY_ASSIGN(auto stmt,
             db_.Prepare("SELECT " + std::string(kMessageColumns) +
                         " FROM messages WHERE thread_id = ? AND kind = 'result'"
                         " ORDER BY created_at DESC, rowid DESC LIMIT 1"),
             "scan message");
  stmt.BindAll(attempt.thread_id);
  TRY_ASSIGN(auto message, stmt.One(ReadMessage), "scan message");
  if (!message) return Fail(InvalidState("reviewer task " + std::string(task_id) + " has no result message"));
  return std::move(*message);
}

// Returns the findings of all reviewers, in the order of the reviewers and then of each output, or
// the first error met. It writes nothing, so a failure leaves the stored tally as it was.
Result<std::vector<CouncilFinding>> CouncilStore::CollectCouncilFindings(
    std::string_view run_id, const std::vector<CouncilReviewer>& reviewers) {
  std::vector<CouncilFinding> findings;
  for (const auto& reviewer : reviewers) {
    const std::string& role = reviewer.reviewer_role;
    // A complete council may include reviewers that ended in failure, since completeness asks only
    // for a terminal status. This check demands success.
    if (reviewer.status != "done") return Fail(InvalidState("reviewer " + role + " did not finish successfully"));
    TRY_ASSIGN(auto message, LoadCouncilReviewerResultMessage(run_id, reviewer.task_id));
    TRY_ASSIGN(auto output, ParseCouncilReviewerOutput(role, message));
    for (size_t i = 0; i < output.findings.size(); ++i) {
      const CouncilFindingOutput& in = output.findings[i];
      size_t position = i + 1;
      auto tags = NormalizeOptionalJsonArray(in.tags);
      if (!tags) return Fail(InvalidInput(FindingError(role, position, "tags must be a JSON array")));
      auto refs = NormalizeOptionalJsonObject(in.target_refs);
      if (!refs) return Fail(InvalidInput(FindingError(role, position, "target_refs must be a JSON object")));
      std::string confidence(TrimSpace(in.confidence));
      // Surrounding space is forgiven but case is not: " high " passes and "High" is refused, as
      // is an empty value.
      if (confidence != "low" && confidence != "medium" && confidence != "high")
        return Fail(InvalidInput(FindingError(role, position, "confidence must be low, medium, or high")));
      std::string proposal(TrimSpace(in.proposal));
      // Of the text members only proposal and confidence must be filled; title, summary and
      // rationale may be empty.
      if (proposal.empty()) return Fail(InvalidInput(FindingError(role, position, "proposal is required")));

      CouncilFinding f;
      f.run_id = run_id;
      f.reviewer_role = role;
      char id[32];
      // Gives f01, f02 and so on, growing to f100 when needed. Numbering restarts for each
      // reviewer, so an id is unique in a run only together with the role. The buffer has room for
      // the 20 digits of a 64-bit position.
      std::snprintf(id, sizeof id, "f%02zu", position);
      f.finding_id = id;
      f.title = TrimSpace(in.title);
      f.summary = TrimSpace(in.summary);
      f.proposal = std::move(proposal);
      f.rationale = TrimSpace(in.rationale);
      f.confidence = std::move(confidence);
      f.tags_json = std::move(*tags);
      f.target_refs_json = std::move(*refs);
      findings.push_back(std::move(f));
    }
  }
  return findings;
}

// Asks for the event and not for finding rows, because a tally in which no reviewer found anything
// leaves no such rows but still writes its event.
Result<bool> CouncilStore::HasCouncilTallyEvent(std::string_view run_id) {
  TRY_ASSIGN(auto stmt, db_.Prepare("SELECT count(*) FROM events WHERE run_id = ? AND event_type = 'council_tallied'"),
             "query council tally events");
  stmt.BindAll(run_id);
  TRY_ASSIGN(auto count, stmt.One([](db::Row& r) { return r.Int(); }), "query council tally events");
  return count.value_or(0) > 0;
}

Result<CouncilTallyResult> CouncilStore::TallyCouncil(const CouncilTallyInput& input) {
  std::string run_id(TrimSpace(input.run_id));
  if (run_id.empty()) return Fail(InvalidInput("run id is required"));
  TRY_ASSIGN(auto similarity, ParseCouncilSimilarity(input.similarity));
  // Only the existence check matters here: an unknown run fails before the reconcile below starts
  // work on it.
  TRY(GetCouncilRun(run_id));

  // Reviewers finish through inbox; carry their threads into the tasks
  // first. A busy database only delays that to the next reader.
  if (auto reconciled = VantryStore(db_).ReconcileRun(run_id); !reconciled && !reconciled.error().Is(ErrorKind::Busy))
    return Fail(reconciled.error());
  // The reviewers' outputs are read inside the write transaction, so the
  // stored tally reflects one state of the run even when a reviewer task is
  // retried meanwhile. Every check below fails before anything is written.
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin council tally transaction");
  TRY_ASSIGN(auto statuses, GetCouncilReviewerStatuses(run_id));
  // Complete means that every reviewer task has reached a terminal status, failed ones included;
  // CollectCouncilFindings sorts those out.
  if (!statuses.all_complete) return Fail(InvalidState("council reviewers are not complete yet"));

  auto findings = CollectCouncilFindings(run_id, statuses.reviewers);
  if (!findings) return Fail(findings.error());
  CouncilTallyResult result;
  result.run_id = run_id;
  result.similarity = CouncilSimilarityName(similarity);
  result.grouped_recommendations = GroupCouncilFindings(run_id, *findings, statuses.reviewers, similarity);
  // A bucket gets an entry when its first group is counted, so buckets without groups are absent
  // and not listed as zero.
  for (const auto& group : result.grouped_recommendations) ++result.counts[group.bucket];

  // Both tables are cleared first, because a new tally may yield fewer findings or group them
  // differently, and leftover rows would mix with the new ones.
  TRY(db_.Execute("DELETE FROM council_findings WHERE run_id = ?", run_id), "clear council findings");
  TRY(db_.Execute("DELETE FROM council_groups WHERE run_id = ?", run_id), "clear council groups");

  TRY_ASSIGN(
      auto insert_finding,
      db_.Prepare(
          "INSERT INTO council_findings (run_id, reviewer_role, finding_id, title, summary, proposal, rationale, "
          "confidence, tags_json, target_refs_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      "insert council finding");
  for (const auto& f : *findings) {
    // The statement is prepared once and reused, so it has to be reset before the next row's
    // values are bound.
    insert_finding.Reset();
    insert_finding.BindAll(f.run_id, f.reviewer_role, f.finding_id, f.title, f.summary, f.proposal, f.rationale,
                           f.confidence, f.tags_json, f.target_refs_json);
    TRY(insert_finding.Run(), "insert council finding");
  }
  TRY_ASSIGN(
      auto insert_group,
      db_.Prepare("INSERT INTO council_groups (run_id, group_id, proposal, bucket, support_count, supporters_json, "
                  "dissenters_json, rationale_summary, tags_json, source_finding_ids_json) VALUES (?, ?, ?, ?, ?, ?, "
                  "?, ?, ?, ?)"),
      "insert council group");
  for (const auto& g : result.grouped_recommendations) {
    insert_group.Reset();
    insert_group.BindAll(g.run_id, g.group_id, g.proposal, g.bucket, g.support_count, g.supporters_json,
                         g.dissenters_json, g.rationale_summary, g.tags_json, g.source_finding_ids_json);
    TRY(insert_group.Run(), "insert council group");
  }

  JsonMap counts;
  for (const auto& [bucket, n] : result.counts) counts.SetInt(bucket, n);
  JsonMap payload;
  // The event records the similarity and the counts per bucket; the groups themselves are found
  // only in council_groups.
  payload.Set("similarity", result.similarity).SetMap("counts", counts);
  TRY_ASSIGN(const Time now, db_.Now());
  TRY(InsertEvent(
      tx, VantryEvent("council_tallied", run_id, "", "council recommendations grouped", payload.Marshal(), now)));
  // The result is handed out only after the commit, so a caller does not see a tally that was not
  // stored.
  TRY(tx.Commit(), "commit council tally transaction");
  return result;
}

// Writes one integer member per bucket in the order in which counts is iterated; no buckets give
// an empty object.
std::string CouncilCountsJson(const CouncilCounts& counts) {
  protocol::JsonWriter w;
  w.BeginObject();
  for (const auto& [bucket, n] : counts) w.FieldInt(bucket, n);
  w.EndObject();
  return w.Take();
}

}  // namespace store
