// Grouping of council findings: findings whose proposals reduce to the same
// key form one group; the number of distinct reviewers behind a group puts
// it into a bucket (three: consensus, two: majority, one: minority).
#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "base/json_text.h"
#include "base/strings.h"
#include "store/council/council_store.h"
#include "store/stored_json.h"
#include "store/vantry/vantry_store.h"

namespace store {

namespace {

// Words that say nothing about what a proposal proposes.
const std::unordered_set<std::string_view>& StopWords() {
  // Built once, on the first call. The views point at string literals, so they stay valid for the
  // whole run. Entries must be lower case, because they are compared with tokens that are already
  // lower-cased.
  static const std::unordered_set<std::string_view> words = {
      "a",    "an",   "the",  "to", "into", "and", "or", "of", "for", "in",   "on",  "with",
      "from", "that", "this", "it", "is",   "are", "be", "by", "as",  "keep", "use", "add",
  };
  return words;
}

// Tokens shorter than this carry too little to group on.
constexpr size_t kMinNormalTokenLen = 3;

// Accepts lower case only, so text must go through LowerCaseForMatching first; otherwise capitals
// would split words.
bool IsTokenByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The tags of a finding as stored: the string members of a JSON array,
// trimmed; anything unreadable contributes nothing.
void CollectTags(std::string_view tags_json, std::set<std::string>* tags) {
  std::string compact;
  if (!CompactJson(tags_json, &compact)) return;
  try {
    // With exceptions off, a parse failure gives a discarded value, which is not an array, so the
    // next check also covers malformed text.
    auto parsed = nlohmann::json::parse(DecodableJson(compact), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return;
    for (const auto& item : parsed) {
      if (!item.is_string()) continue;
      std::string_view tag = TrimSpace(item.get_ref<const std::string&>());
      // The set stores its own copy, since the view points into `parsed`, which ends with this
      // block.
      if (!tag.empty()) tags->emplace(tag);
    }
  } catch (const std::exception&) {
  }
}

// The pointers refer to the caller's findings, so a record is usable only while that vector stays
// unchanged.
struct GroupedFinding {
  std::string key;
  std::string proposal;  // of the group's first finding
  std::vector<const CouncilFinding*> findings;
};

}  // namespace

std::string LowerCaseForMatching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t rune = 0;
    size_t len = DecodeRune(text, i, &rune);
    if (len == 0) len = 1;  // an invalid byte is kept as it is
    // Either branch for a special character writes one byte in place of two or three, so the
    // result never outgrows the space reserved from the input size.
    if (len == 1 && text[i] >= 'A' && text[i] <= 'Z')
      out += static_cast<char>(text[i] - 'A' + 'a');
    else if (len > 1 && rune == 0x212A)
      out += 'k';
    else if (len > 1 && rune == 0x0130)
      out += 'i';
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// Tokens are the maximal runs of "a"-"z" and "0"-"9" of the lower-cased
// text; every other byte, including each byte of a character outside ASCII,
// separates them.
std::vector<std::string> ProposalTokens(std::string_view proposal) {
  std::string lower = LowerCaseForMatching(TrimSpace(proposal));
  std::vector<std::string> tokens;
  std::string current;
  for (char c : lower) {
    if (IsTokenByte(c)) {
      current += c;
      continue;
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it must be cleared before the next token is
    // collected. For "config.yaml" the dot ends "config" and "yaml" starts empty.
    current.clear();
  }
  // A token that runs to the end of the text has no separator after it to store it.
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

std::string CouncilProposalGroupKey(std::string_view proposal, CouncilSimilarity similarity) {
  std::vector<std::string> tokens = ProposalTokens(proposal);
  // Built before the loop below, which moves tokens out of the vector and would leave nothing
  // reliable to join.
  std::string strict = Join(tokens, " ");
  if (similarity == CouncilSimilarity::Strict) return strict;
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (auto& token : tokens) {
    if (token.size() < kMinNormalTokenLen || StopWords().contains(token)) continue;
    // The set takes a copy here, so the token itself can still be moved into `kept` afterwards.
    if (!seen.insert(token).second) continue;
    kept.push_back(std::move(token));
  }
  // Without this fallback, proposals made only of short or stop words, such as "Keep it" and "Use
  // a", would all share the empty key and merge.
  if (kept.empty()) return strict;
  // Sorting removes word order: "API layer: add caching" and "Add caching to the API layer" both
  // become "api caching layer".
  std::sort(kept.begin(), kept.end());
  return Join(kept, " ");
}

// Works on fixed counts, not on a share of the reviewers; every count other than 3 and 2, zero
// included, is a minority.
std::string CouncilBucketForSupport(int64_t support_count) {
  if (support_count == 3) return "consensus";
  if (support_count == 2) return "majority";
  return "minority";
}

std::vector<CouncilGroup> GroupCouncilFindings(std::string_view run_id, const std::vector<CouncilFinding>& findings,
                                               const std::vector<CouncilReviewer>& reviewers,
                                               CouncilSimilarity similarity) {
  std::vector<GroupedFinding> grouped;  // in first-seen order
  std::map<std::string, size_t> index_by_key;
  for (const auto& f : findings) {
    std::string key = CouncilProposalGroupKey(f.proposal, similarity);
    // The current size is the index the group would get if it is new. For a known key nothing is
    // inserted and `it` leads to the existing group, so its first proposal stays.
    auto [it, added] = index_by_key.emplace(key, grouped.size());
    if (added) grouped.push_back(GroupedFinding{std::move(key), f.proposal, {}});
    grouped[it->second].findings.push_back(&f);
  }

  std::vector<std::string> roles;
  for (const auto& r : reviewers) roles.push_back(r.reviewer_role);
  // Supporters and dissenters are filled by walking this list, so sorting it once makes both come
  // out in role order whatever the order of `reviewers`.
  std::sort(roles.begin(), roles.end());

  std::vector<CouncilGroup> groups;
  groups.reserve(grouped.size());
  for (const auto& g : grouped) {
    // A set, so a reviewer with several findings in one group backs it once. The views point into
    // the findings, which outlive it.
    std::set<std::string_view> backing;
    std::set<std::string> tags;
    std::vector<std::string> sources;
    std::string rationale;
    for (const CouncilFinding* f : g.findings) {
      backing.insert(f->reviewer_role);
      // The first rationale that is not empty wins, in the order of the findings.
      if (rationale.empty() && !f->rationale.empty()) rationale = f->rationale;
      CollectTags(f->tags_json, &tags);
      sources.push_back(f->reviewer_role + ":" + f->finding_id);
    }
    std::vector<std::string> supporters, dissenters;
    // Support is counted over the given reviewers. A finding whose role is not among them is still
    // listed as a source but adds no support.
    for (const auto& role : roles) (backing.contains(role) ? supporters : dissenters).push_back(role);
    std::sort(sources.begin(), sources.end());

    CouncilGroup group;
    group.run_id = run_id;
    group.proposal = g.proposal;
    group.support_count = static_cast<int64_t>(supporters.size());
    group.bucket = CouncilBucketForSupport(group.support_count);
    group.supporters_json = MarshalJson(supporters);
    group.dissenters_json = MarshalJson(dissenters);
    group.rationale_summary = rationale;
    group.tags_json = MarshalJson(std::vector<std::string>(tags.begin(), tags.end()));
    group.source_finding_ids_json = MarshalJson(sources);
    groups.push_back(std::move(group));
  }

  // Most support first, then proposal bytes. Two groups cannot have the same proposal, because
  // equal text gives an equal key, so the order depends on no tie.
  std::stable_sort(groups.begin(), groups.end(), [](const CouncilGroup& a, const CouncilGroup& b) {
    if (a.support_count != b.support_count) return a.support_count > b.support_count;
    return a.proposal < b.proposal;
  });
  // IDs follow the sorted order, so they must be given after the sort. The width of two is a
  // minimum: index 0 gives grp_01 and index 99 gives grp_100.
  for (size_t i = 0; i < groups.size(); ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "grp_%02zu", i + 1);
    groups[i].group_id = id;
  }
  return groups;
}

}  // namespace store
