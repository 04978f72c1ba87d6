// The "needs you" list the run page and the index open with: each entry's
// heading, text, the last lines it carries, how long it has waited, and the
// exact command that acts on it with a copy button; with answers allowed, an
// open question also has the form that answers it.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "store/vantry/needs_you.h"

namespace serve {

enum class AnswerForms { Absent, Shown };
enum class RunColumn { Hidden, Shown };

std::string NeedsYouHtml(const std::vector<store::NeedsYouEntry>& entries, const Time& now, AnswerForms forms,
                         RunColumn run_column);

}  // namespace serve
