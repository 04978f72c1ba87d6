// A run's dependency graph as inline SVG: one box per task in its layer's
// column (see graph_layout.h), edges from the task waited for to the task
// that waits, stuck tasks dashed in red with their reason as a tooltip, and
// the tasks and edges of a dependency cycle marked as such. No edge crosses
// a box it does not belong to: an edge that spans columns passes each one
// in a gap between its boxes, and one that points back runs below them all.
// An edge whose task waited for has not landed is dashed ("waiting"); one
// whose task has is solid ("landed").
#pragma once

#include <string>

#include "store/vantry/run_graph.h"

namespace serve {

std::string GraphSvg(const store::RunGraph& graph);

}  // namespace serve
