// The `data` of `vantry graph --json`, which the board's API serves too.
#pragma once

#include "protocol/json_writer.h"
#include "store/vantry/run_graph.h"

namespace report {

protocol::Data GraphData(const store::RunGraph& graph);

}  // namespace report
