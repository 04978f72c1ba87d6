// Where the board draws each task of a run's graph: layers by dependency
// depth (a task sits one layer after the deepest task it waits for; one that
// waits for nothing, just before the first task waiting for it), and an
// order within each layer that reduces edge crossings (barycentre sweeps,
// keeping the best order seen). Edges that close a cycle are set aside
// while layering, so a graph with cycles is laid out too.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace serve {

// From the task waited for to the task that waits, as indexes of nodes.
using GraphEdge = std::pair<size_t, size_t>;

struct GraphLayout {
  std::vector<size_t> layer;                // per node
  std::vector<std::vector<size_t>> layers;  // nodes of each layer, top to bottom
  std::vector<size_t> position;             // per node: its index in its layer
  std::vector<bool> closes_cycle;           // per edge: set aside while layering
};

GraphLayout LayOutGraph(size_t node_count, const std::vector<GraphEdge>& edges);

// Pairs of edges between neighbouring layers that cross, for the layout as
// it stands.
size_t CountCrossings(const GraphLayout& layout, const std::vector<GraphEdge>& edges);

}  // namespace serve
