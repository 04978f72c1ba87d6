// The JSON the programs take from outside and store: message payloads and
// artifact metadata, a task's acceptance criteria and the dispatch payload
// built from it, the council's target refs, tags and metadata, the reviewers'
// output, and artifact lists. The first byte picks the input; the rest is the
// text (NUL bytes separate the parts of the inputs that have several).
// What must hold, besides no crash:
//   - validation agrees with a strict parser: JSON that nlohmann reads (and
//     that nests no deeper than kMaxJsonDepth) is accepted, and what is
//     accepted is stored compact, compacts to itself, and decodes again
//     (through DecodableJson) wherever the programs read it back;
//   - an accepted acceptance document reaches the dispatch payload;
//   - a stored message or artifact prints as valid JSON;
//   - reviewer output that is accepted carries the expected role, its
//     findings group with every finding in exactly one group, and its text
//     shortens to one line without cutting a character.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/strings.h"
#include "cli/inbox/artifact_flags.h"
#include "fuzz_check.h"
#include "protocol/json_writer.h"
#include "protocol/to_json.h"
#include "store/council/council_store.h"
#include "store/records.h"
#include "store/stored_json.h"
#include "store/vantry/dispatch.h"
#include "workspace/code_work.h"

namespace {

using Json = nlohmann::json;

Json ParseLoose(std::string_view text) { return Json::parse(text, nullptr, /*allow_exceptions=*/false); }

// Deepest nesting of brackets outside strings; text need not be valid.
int Depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}')
      --depth;
  }
  return deepest;
}

// A message or artifact as the programs print it.
void CheckPrinted(const store::Message& message) {
  std::string out = protocol::IndentForOutput(protocol::ToJson(message));
  FUZZ_CHECK(!ParseLoose(out).is_discarded());
}

// What every stored JSON text must be: compact and readable again.
void CheckStored(const std::string& stored) {
  std::string again;
  FUZZ_CHECK(CompactJson(stored, &again));
  FUZZ_CHECK(again == stored);
  FUZZ_CHECK(!ParseLoose(store::DecodableJson(stored)).is_discarded());
  store::JsonMap map;
  FUZZ_CHECK(map.SetDecoded("v", stored));
  FUZZ_CHECK(!ParseLoose(map.Marshal()).is_discarded());
}

void CheckPayload(std::string_view text) {
  auto stored = store::ValidateAndNormalizeJson("payload-json", text);
  // (nlohmann stops reading at a NUL byte, and takes what came before.)
  bool strict =
      text.find('\0') == std::string_view::npos && !ParseLoose(text).is_discarded() && Depth(text) <= kMaxJsonDepth;
  if (strict) FUZZ_CHECK(stored.has_value());
  if (!stored) {
    FUZZ_CHECK(stored.error().Is(ErrorKind::InvalidInput));
    return;
  }
  CheckStored(*stored);
  store::Message m;
  m.payload_json = *stored;
  m.body = std::string(text);
  m.artifacts.push_back(store::Artifact{"art", "msg", std::string(text), "file", *stored, Time{}});
  CheckPrinted(m);
}

void CheckAcceptance(std::string_view text) {
  auto stored = store::ValidateAndNormalizeJsonDefault("acceptance-json", text, "[]");
  if (!stored) {
    FUZZ_CHECK(stored.error().Is(ErrorKind::InvalidInput));
    return;
  }
  CheckStored(*stored);
  store::Task task;
  task.run_id = "run";
  task.task_id = "task";
  task.acceptance_json = *stored;
  std::string payload = store::BuildDispatchPayload(task, 1, store::DispatchWorkspace{}, "");
  Json parsed = ParseLoose(payload);
  FUZZ_CHECK(parsed.is_object());
  FUZZ_CHECK(parsed.contains("acceptance"));
  (void)workspace::TaskLooksLikeCodeWork(task);
}

void CheckCouncilInput(std::string_view text, bool array) {
  auto normalized = array ? store::NormalizeOptionalJsonArray(text) : store::NormalizeOptionalJsonObject(text);
  if (!normalized) return;
  Json parsed = ParseLoose(*normalized);
  FUZZ_CHECK(array ? parsed.is_array() : parsed.is_object());
  auto again = array ? store::NormalizeOptionalJsonArray(*normalized) : store::NormalizeOptionalJsonObject(*normalized);
  FUZZ_CHECK(again && *again == *normalized);
  for (const auto& s : store::DecodeCouncilStringSlice(text)) FUZZ_CHECK(!s.empty() && TrimSpace(s) == s);
}

std::vector<std::string> SplitAtNul(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t nul = text.find('\0', start);
    parts.emplace_back(text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) return parts;
    start = nul + 1;
  }
}

// The one-line form of reviewer text in goals and reports: within the
// length, on one line, and never a UTF-8 character cut in half.
void CheckOneLine(const std::string& text, int max_len) {
  std::string line = store::TruncateSingleLine(text, max_len);
  if (max_len >= 1) FUZZ_CHECK(line.size() <= static_cast<size_t>(max_len));
  FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  if (ValidUtf8(text)) FUZZ_CHECK(ValidUtf8(line));
}

void CheckReviewerOutput(std::string_view text) {
  auto parts = SplitAtNul(text);
  parts.resize(3);
  store::Message message;
  message.body = parts[1];
  message.payload_json = parts[2];
  auto output = store::ParseCouncilReviewerOutput(parts[0], message);
  if (!output) {
    FUZZ_CHECK(!output.error().Shown().empty());
    return;
  }
  FUZZ_CHECK(output->reviewer_role == parts[0]);
  // What the tally does with each finding, then the grouping of all.
  std::vector<store::CouncilFinding> findings;
  for (const auto& f : output->findings) {
    if (!f.tags.empty()) FUZZ_CHECK(!ParseLoose(f.tags).is_discarded());
    if (!f.target_refs.empty()) FUZZ_CHECK(!ParseLoose(f.target_refs).is_discarded());
    CheckOneLine(f.summary, static_cast<int>(f.title.size() % 90));
    auto tags = store::NormalizeOptionalJsonArray(f.tags);
    auto refs = store::NormalizeOptionalJsonObject(f.target_refs);
    if (!tags || !refs || IsBlank(f.proposal)) continue;
    store::CouncilFinding finding;
    finding.reviewer_role = findings.size() % 2 ? "other" : output->reviewer_role;
    finding.finding_id = "f" + std::to_string(findings.size() + 1);
    finding.proposal = TrimSpace(f.proposal);
    finding.rationale = TrimSpace(f.rationale);
    finding.tags_json = *tags;
    finding.target_refs_json = *refs;
    findings.push_back(std::move(finding));
  }
  std::vector<store::CouncilReviewer> reviewers = {{output->reviewer_role, "t1", "done"}, {"other", "t2", "done"}};
  for (auto similarity : {store::CouncilSimilarity::Normal, store::CouncilSimilarity::Strict}) {
    size_t sources = 0;
    for (const auto& g : store::GroupCouncilFindings("run", findings, reviewers, similarity)) {
      FUZZ_CHECK(g.support_count >= 1 && g.support_count <= 2);
      for (const auto* list : {&g.supporters_json, &g.dissenters_json, &g.tags_json, &g.source_finding_ids_json})
        FUZZ_CHECK(ParseLoose(*list).is_array());
      sources += ParseLoose(g.source_finding_ids_json).size();
    }
    FUZZ_CHECK(sources == findings.size());
  }
}

// Parts tagged by their first byte: 'p' a path, 'k' a kind, 'm' metadata.
void CheckArtifacts(std::string_view text) {
  std::vector<std::string> paths, kinds, metadata;
  for (const auto& part : SplitAtNul(text)) {
    if (part.empty()) continue;
    std::string value = part.substr(1);
    if (part[0] == 'p')
      paths.push_back(value);
    else if (part[0] == 'k')
      kinds.push_back(value);
    else if (part[0] == 'm')
      metadata.push_back(value);
  }
  auto artifacts = cli::inbox::ResolveArtifacts(paths, kinds, metadata);
  if (!artifacts) {
    FUZZ_CHECK(artifacts.error().Is(ErrorKind::InvalidInput));
    return;
  }
  FUZZ_CHECK(artifacts->size() == paths.size());
  store::Message m;
  for (const auto& a : *artifacts) {
    FUZZ_CHECK(!a.kind.empty() && !IsBlank(a.path));
    auto stored = store::ValidateAndNormalizeJson("artifact-metadata-json", a.metadata_json);
    if (!stored) continue;
    CheckStored(*stored);
    m.artifacts.push_back(store::Artifact{"art", "msg", a.path, a.kind, *stored, Time{}});
  }
  CheckPrinted(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: CheckPayload(text); break;
    case 1: CheckAcceptance(text); break;
    case 2: CheckCouncilInput(text, /*array=*/true); break;
    case 3: CheckCouncilInput(text, /*array=*/false); break;
    case 4: CheckReviewerOutput(text); break;
    case 5: CheckArtifacts(text); break;
  }
  return 0;
}
