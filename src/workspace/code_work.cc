/*
 * Decides whether a task changes code and words the reason for people to read. CodeWorkReason asks
 * the acceptance JSON first and the default role second, and its empty string is the "no" that
 * TaskLooksLikeCodeWork tests. Both paths normalise text with LowerTrimmed and look for whole
 * entries in the constant tables. The functions keep no state between calls.
 */
#include "workspace/code_work.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "store/stored_json.h"
#include "store/vantry/vantry_store.h"

namespace workspace {
namespace {

// Text is lower-cased and trimmed before it is looked up in these tables, so an entry with a
// capital or an outer space would never match.
constexpr std::string_view kTrueFlagKeys[] = {"code", "worktree", "code_task", "writes_code"};
constexpr std::string_view kMarkerKeys[] = {"mode", "type", "kind", "task_type"};
constexpr std::string_view kCodeMarkers[] = {"code",      "diff",        "repo",        "patch",         "code-task",
                                             "code_task", "code-change", "code_change", "implementation"};
// The usual names of roles that write code; a role is taken for one when any
// of its words is here ("frontend-dev", "backend_agent").
constexpr std::string_view kRoleTokens[] = {
    "db",     "ui",       "api",      "ios",      "web",      "admin",     "front",      "infra",
    "mobile", "android",  "backend",  "database", "frontend", "platform",  "fullstack",  "foundation",
    "dev",    "coder",    "developer", "engineer", "programmer"};

template <size_t N>
std::string Listed(const std::string_view (&table)[N]) {
  std::string out;
  for (std::string_view w : table) out += (out.empty() ? "" : ", ") + std::string(w);
  return out;
}

template <size_t N>
bool Contains(const std::string_view (&table)[N], std::string_view s) {
  return std::find(std::begin(table), std::end(table), s) != std::end(table);
}

std::string LowerTrimmed(std::string_view s) {
  std::string out(TrimSpace(s));
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; bytes of multi-byte UTF-8 characters pass
    // through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool MemberLooksCodeLike(const std::string& key, const nlohmann::json& value) {
  std::string k = LowerTrimmed(key);
  // The flag must be a JSON boolean: {"code":1} and {"code":"yes"} do not count.
  if (Contains(kTrueFlagKeys, k) && value.is_boolean() && value.get<bool>()) return true;
  return Contains(kMarkerKeys, k) && value.is_string() && IsCodeLikeMarker(value.get_ref<const std::string&>());
}

}  // namespace

std::string EffectiveCodeWork(const store::Task& task, std::string_view run_code_work) {
  if (!task.code_work.empty() && task.code_work != kCodeWorkAuto) return task.code_work;
  return run_code_work.empty() ? std::string(kCodeWorkAuto) : std::string(run_code_work);
}

// Built from the same tables the matching uses, so a word added there shows up in the help as
// well.
std::string CodeWorkRuleText() {
  return "auto gives a task a worktree when its acceptance criteria name code work (the words " +
         Listed(kCodeMarkers) + ", or a member " + Listed(kTrueFlagKeys) +
         " set to true) or a word of its default agent's role is one of " + Listed(kRoleTokens) +
         "; always gives every dispatch a worktree, never none";
}

// Checks nothing itself: call it only once CodeWorkReason has come back empty, or the sentence may
// be untrue.
std::string NoCodeWorkReason(const store::Task& task) {
  std::string_view role = TrimSpace(task.default_to);
  return (role.empty() ? std::string("no role") : "role " + Quote(role)) + " and acceptance name no code work";
}

bool TaskLooksLikeCodeWork(const store::Task& task) { return !CodeWorkReason(task).empty(); }

// When both acceptance and role match, the acceptance reason is the one reported.
std::string CodeWorkReason(const store::Task& task) {
  if (AcceptanceJsonLooksCodeLike(task.acceptance_json)) return "its acceptance criteria name code work";
  if (RoleLooksCodeLike(task.default_to)) return "its role is " + Quote(TrimSpace(task.default_to));
  return "";
}

bool AcceptanceJsonLooksCodeLike(std::string_view raw) {
  if (IsBlank(raw)) return false;
  // With exceptions off, malformed text yields a discarded value instead of throwing, which the
  // next line turns into "no".
  nlohmann::json value = nlohmann::json::parse(store::DecodableJson(raw), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return false;
  return AcceptanceValueLooksCodeLike(value);
}

bool AcceptanceValueLooksCodeLike(const nlohmann::json& value) {
  // An explicit stack instead of recursion: acceptance documents come from
  // outside and may nest arbitrarily deep.
  std::vector<const nlohmann::json*> pending{&value};
  // The stack holds pointers into the caller's document, so nothing is copied. For
  // {"outer":{"scope":"repo"}} the inner object is pushed, then "repo", which matches when popped.
  // Numbers, booleans and null add nothing, and an emptied stack means no match.
  while (!pending.empty()) {
    const nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      if (IsCodeLikeMarker(v->get_ref<const std::string&>())) return true;
    } else if (v->is_array()) {
      // Reversed so that elements are judged in order.
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (MemberLooksCodeLike(it.key(), it.value())) return true;
        pending.push_back(&it.value());
      }
    }
  }
  return false;
}

bool RoleLooksCodeLike(std::string_view role) {
  // Lower-casing has to come before the split, which treats capitals as separators. "Frontend-Dev"
  // becomes "frontend" and "dev"; "devops" stays one token and matches nothing.
  for (const std::string& token : SplitIdentifierTokens(LowerTrimmed(role))) {
    if (Contains(kRoleTokens, token)) return true;
  }
  return false;
}

// The whole text must equal a marker, so a sentence that merely mentions code does not count.
bool IsCodeLikeMarker(std::string_view text) { return Contains(kCodeMarkers, LowerTrimmed(text)); }

std::vector<std::string> SplitIdentifierTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      current += c;
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // gathered.
      current.clear();
    }
  }
  // The last token has no separator after it to push it.
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

}  // namespace workspace
