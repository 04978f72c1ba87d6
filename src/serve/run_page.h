// `/runs/<run>`: the run's heading and counts, a column per task status with
// a card per task (id, title, worker, attempt, age, lease, landing, stalled),
// and the dependency graph below.
#pragma once

#include <string>

#include "base/time.h"
#include "serve/board_reads.h"

namespace serve {

std::string RunPage(const RunBoard& board, const Time& now, uint64_t generation);

}  // namespace serve
