#include "serve/graph_layout.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace serve {
namespace {

// Marks the edges that lead back to a node still on the depth-first path;
// without them the graph has no cycle. Iterative, as chains can be long.
std::vector<bool> EdgesClosingCycles(size_t n, const std::vector<GraphEdge>& edges,
                                     const std::vector<std::vector<size_t>>& out_edges) {
  enum class Mark { New, OnPath, Done };
  std::vector<Mark> mark(n, Mark::New);
  std::vector<bool> closes(edges.size(), false);
  std::vector<std::pair<size_t, size_t>> stack;  // node, next out-edge to try
  for (size_t root = 0; root < n; ++root) {
    if (mark[root] != Mark::New) continue;
    stack.push_back({root, 0});
    mark[root] = Mark::OnPath;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == out_edges[node].size()) {
        mark[node] = Mark::Done;
        stack.pop_back();
        continue;
      }
      const size_t e = out_edges[node][next++];
      const size_t to = edges[e].second;
      if (mark[to] == Mark::OnPath) {
        closes[e] = true;
      } else if (mark[to] == Mark::New) {
        mark[to] = Mark::OnPath;
        stack.push_back({to, 0});
      }
    }
  }
  return closes;
}

// Longest path from a node with no dependency, over the edges kept.
std::vector<size_t> Depths(size_t n, const std::vector<GraphEdge>& edges, const std::vector<bool>& closes) {
  std::vector<size_t> indegree(n, 0), depth(n, 0);
  std::vector<std::vector<size_t>> next(n);
  for (size_t e = 0; e < edges.size(); ++e) {
    if (closes[e]) continue;
    next[edges[e].first].push_back(edges[e].second);
    ++indegree[edges[e].second];
  }
  std::vector<size_t> ready;
  for (size_t v = 0; v < n; ++v)
    if (indegree[v] == 0) ready.push_back(v);
  while (!ready.empty()) {
    const size_t v = ready.back();
    ready.pop_back();
    for (size_t w : next[v]) {
      depth[w] = std::max(depth[w], depth[v] + 1);
      if (--indegree[w] == 0) ready.push_back(w);
    }
  }
  return depth;
}

// A task that waits for nothing sits just before the first task that waits
// for it rather than in the first layer, so its edge does not run across
// the whole drawing (a release sign-off that only the last task needs).
void PullRootsForward(std::vector<size_t>& layer, const std::vector<GraphEdge>& edges,
                      const std::vector<bool>& closes) {
  const size_t n = layer.size();
  std::vector<bool> has_dependency(n, false);
  std::vector<size_t> first_dependent(n, SIZE_MAX);
  for (size_t e = 0; e < edges.size(); ++e) {
    if (closes[e]) continue;
    has_dependency[edges[e].second] = true;
    first_dependent[edges[e].first] = std::min(first_dependent[edges[e].first], layer[edges[e].second]);
  }
  for (size_t v = 0; v < n; ++v)
    if (!has_dependency[v] && first_dependent[v] != SIZE_MAX) layer[v] = first_dependent[v] - 1;
}

void Renumber(GraphLayout& layout) {
  for (const auto& nodes : layout.layers)
    for (size_t i = 0; i < nodes.size(); ++i) layout.position[nodes[i]] = i;
}

// Reorders each layer by the mean position of its neighbours in the layer
// before it (down) or after it (up); a node without such neighbours keeps
// its place.
void Sweep(GraphLayout& layout, const std::vector<std::vector<size_t>>& neighbours_before,
           const std::vector<std::vector<size_t>>& neighbours_after, bool down) {
  const size_t count = layout.layers.size();
  for (size_t step = 1; step < count; ++step) {
    const size_t l = down ? step : count - 1 - step;
    auto& nodes = layout.layers[l];
    std::vector<double> key(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      const auto& nb = down ? neighbours_before[nodes[i]] : neighbours_after[nodes[i]];
      if (nb.empty()) {
        key[i] = static_cast<double>(i);
        continue;
      }
      double sum = 0;
      for (size_t m : nb) sum += static_cast<double>(layout.position[m]);
      key[i] = sum / static_cast<double>(nb.size());
    }
    std::vector<size_t> order(nodes.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
    std::vector<size_t> sorted;
    sorted.reserve(nodes.size());
    for (size_t i : order) sorted.push_back(nodes[i]);
    nodes = std::move(sorted);
    for (size_t i = 0; i < nodes.size(); ++i) layout.position[nodes[i]] = i;
  }
}

}  // namespace

GraphLayout LayOutGraph(size_t n, const std::vector<GraphEdge>& edges) {
  std::vector<std::vector<size_t>> out_edges(n);
  for (size_t e = 0; e < edges.size(); ++e)
    if (edges[e].first < n && edges[e].second < n) out_edges[edges[e].first].push_back(e);
  GraphLayout layout;
  layout.closes_cycle = EdgesClosingCycles(n, edges, out_edges);
  for (size_t e = 0; e < edges.size(); ++e)
    if (edges[e].first >= n || edges[e].second >= n || edges[e].first == edges[e].second) layout.closes_cycle[e] = true;
  layout.layer = Depths(n, edges, layout.closes_cycle);
  PullRootsForward(layout.layer, edges, layout.closes_cycle);
  const size_t layer_count = n == 0 ? 0 : *std::max_element(layout.layer.begin(), layout.layer.end()) + 1;
  layout.layers.assign(layer_count, {});
  for (size_t v = 0; v < n; ++v) layout.layers[layout.layer[v]].push_back(v);
  layout.position.assign(n, 0);
  Renumber(layout);

  // Only edges between neighbouring layers pull on the order: a long edge
  // would tie a node to one far away that it is not drawn next to.
  std::vector<std::vector<size_t>> before(n), after(n);
  for (size_t e = 0; e < edges.size(); ++e) {
    if (layout.closes_cycle[e]) continue;
    const auto [from, to] = edges[e];
    if (layout.layer[to] != layout.layer[from] + 1) continue;
    after[from].push_back(to);
    before[to].push_back(from);
  }
  auto best = layout.layers;
  size_t best_crossings = CountCrossings(layout, edges);
  for (int round = 0; round < 4 && best_crossings > 0; ++round) {
    Sweep(layout, before, after, true);
    Sweep(layout, before, after, false);
    const size_t crossings = CountCrossings(layout, edges);
    if (crossings < best_crossings) {
      best_crossings = crossings;
      best = layout.layers;
    }
  }
  layout.layers = std::move(best);
  Renumber(layout);
  return layout;
}

size_t CountCrossings(const GraphLayout& layout, const std::vector<GraphEdge>& edges) {
  // Per pair of neighbouring layers: edges sorted by their upper end, then
  // the inversions among their lower ends (a Fenwick tree counts them).
  std::vector<std::vector<std::pair<size_t, size_t>>> between(layout.layers.size());
  for (size_t e = 0; e < edges.size(); ++e) {
    if (e < layout.closes_cycle.size() && layout.closes_cycle[e]) continue;
    const auto [from, to] = edges[e];
    if (layout.layer[to] != layout.layer[from] + 1) continue;
    between[layout.layer[from]].push_back({layout.position[from], layout.position[to]});
  }
  size_t crossings = 0;
  for (size_t l = 0; l + 1 < layout.layers.size(); ++l) {
    auto& pairs = between[l];
    std::sort(pairs.begin(), pairs.end());
    std::vector<size_t> tree(layout.layers[l + 1].size() + 1, 0);
    size_t seen = 0;
    for (const auto& [upper, lower] : pairs) {
      size_t not_above = 0;  // ends at or before `lower` seen so far
      for (size_t i = lower + 1; i > 0; i -= i & (~i + 1)) not_above += tree[i];
      crossings += seen - not_above;
      for (size_t i = lower + 1; i < tree.size(); i += i & (~i + 1)) ++tree[i];
      ++seen;
    }
  }
  return crossings;
}

}  // namespace serve
