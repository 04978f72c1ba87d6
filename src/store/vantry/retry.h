// What a new attempt takes over from the previous one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "db/sqlite.h"
#include "store/vantry/records.h"

namespace store {

// What a new attempt starts from: the previous attempt's base ref, or its
// base commit when it had no ref.
std::string PreviousBase(const TaskAttempt& previous);
// Marks a previous attempt's workspace abandoned (a cleaned one stays
// cleaned) and, when `status` is given, sets its status too; `step` names a
// failure.
Status AbandonPreviousAttempt(db::Tx& tx, const TaskAttempt& previous, std::optional<std::string_view> status,
                              const Time& now, std::string_view step);

}  // namespace store
