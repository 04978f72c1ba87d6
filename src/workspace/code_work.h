// Recognises a task that changes code, so that its dispatch gets a worktree
// of its own without the leader asking: either its acceptance criteria name
// code work, or its default worker role is one that writes code.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "store/vantry/records.h"
#include "store/vocabulary.h"

namespace workspace {

using store::kCodeWorkAlways;
using store::kCodeWorkAuto;
using store::kCodeWorkNever;

// The task's own setting unless it is "auto" (or empty), else its run's.
std::string EffectiveCodeWork(const store::Task& task, std::string_view run_code_work);
// The rule "auto" follows, for --help.
std::string CodeWorkRuleText();
// Why an "auto" task is not taken for code work, to finish "no worktree:
// ...": "role \"coder\" and acceptance name no code work".
std::string NoCodeWorkReason(const store::Task& task);

bool TaskLooksLikeCodeWork(const store::Task& task);
// Why the task looks like code work, to finish "taken for code work
// because ...": "its role is \"backend\"" or "its acceptance criteria name
// code work"; empty when it does not.
std::string CodeWorkReason(const store::Task& task);

// Blank or unparsable acceptance JSON is not code work.
bool AcceptanceJsonLooksCodeLike(std::string_view raw);
// A marker string anywhere in the document, or a code flag / kind member.
bool AcceptanceValueLooksCodeLike(const nlohmann::json& value);
// Any token of the role (trimmed, lower-cased) is a code role token.
bool RoleLooksCodeLike(std::string_view role);
// The text, trimmed and lower-cased, is one of the code markers.
bool IsCodeLikeMarker(std::string_view text);
// Splits at every character that is not an ASCII lower-case letter or digit;
// empty tokens are dropped.
std::vector<std::string> SplitIdentifierTokens(std::string_view text);

}  // namespace workspace
