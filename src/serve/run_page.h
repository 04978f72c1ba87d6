// `/runs/<run>`: the run's heading and counts, what needs a person, a
// column per task status with a card per task (id, title, worker, attempt,
// age, lease, landing, and why it stands there: the question, the failure,
// what a planned task waits for, the stall), and the dependency graph below.
#pragma once

#include <string>

#include "base/time.h"
#include "serve/board_reads.h"
#include "serve/needs_you_html.h"

namespace serve {

std::string RunPage(const RunBoard& board, const Time& now, uint64_t generation, AnswerForms forms);

}  // namespace serve
