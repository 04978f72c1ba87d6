// A run's dependency graph as inline SVG: one box per task in its layer's
// column (see graph_layout.h), edges from the task waited for to the task
// that waits, stuck tasks dashed in red with their reason as a tooltip, and
// the tasks and edges of a dependency cycle marked as such.
#pragma once

#include <string>

#include "store/vantry/run_graph.h"

namespace serve {

std::string GraphSvg(const store::RunGraph& graph);

}  // namespace serve
