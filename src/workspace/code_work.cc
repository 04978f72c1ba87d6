#include "workspace/code_work.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "store/primitives.h"
#include "store/vantry_store.h"

namespace workspace {
namespace {

constexpr std::string_view kTrueFlagKeys[] = {"code", "worktree", "code_task", "writes_code"};
constexpr std::string_view kMarkerKeys[] = {"mode", "type", "kind", "task_type"};
constexpr std::string_view kCodeMarkers[] = {"code",       "diff",        "repo",        "patch",         "code-task",
                                             "code_task",  "code-change", "code_change", "implementation"};
constexpr std::string_view kRoleTokens[] = {"db",     "ui",      "api",     "ios",      "web",      "admin",
                                            "front",  "infra",   "mobile",  "android",  "backend",  "database",
                                            "frontend", "platform", "fullstack", "foundation"};

template <size_t N>
bool contains(const std::string_view (&table)[N], std::string_view s) {
  return std::find(std::begin(table), std::end(table), s) != std::end(table);
}

std::string lowerTrimmed(std::string_view s) {
  std::string out(store::TrimSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool memberLooksCodeLike(const std::string& key, const nlohmann::json& value) {
  std::string k = lowerTrimmed(key);
  if (contains(kTrueFlagKeys, k) && value.is_boolean() && value.get<bool>()) return true;
  return contains(kMarkerKeys, k) && value.is_string() && isCodeLikeMarker(value.get_ref<const std::string&>());
}

}  // namespace

bool taskLooksLikeCodeWork(const store::Task& task) {
  return acceptanceJSONLooksCodeLike(task.acceptance_json) || roleLooksCodeLike(task.default_to);
}

bool acceptanceJSONLooksCodeLike(std::string_view raw) {
  if (store::IsBlank(raw)) return false;
  nlohmann::json value = nlohmann::json::parse(store::decodableJSON(raw), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return false;
  return acceptanceValueLooksCodeLike(value);
}

bool acceptanceValueLooksCodeLike(const nlohmann::json& value) {
  // An explicit stack instead of recursion: acceptance documents come from
  // outside and may nest arbitrarily deep.
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      if (isCodeLikeMarker(v->get_ref<const std::string&>())) return true;
    } else if (v->is_array()) {
      // Reversed so that elements are judged in order.
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (memberLooksCodeLike(it.key(), it.value())) return true;
        pending.push_back(&it.value());
      }
    }
  }
  return false;
}

bool roleLooksCodeLike(std::string_view role) {
  for (const std::string& token : splitIdentifierTokens(lowerTrimmed(role))) {
    if (contains(kRoleTokens, token)) return true;
  }
  return false;
}

bool isCodeLikeMarker(std::string_view text) { return contains(kCodeMarkers, lowerTrimmed(text)); }

std::vector<std::string> splitIdentifierTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      current += c;
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

}  // namespace workspace
