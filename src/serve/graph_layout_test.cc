#include "serve/graph_layout.h"

#include <gtest/gtest.h>

namespace serve {
namespace {

TEST(GraphLayout, LayersFollowTheLongestChainOfDependencies) {
  // 0 -> 1 -> 2, and 0 -> 2 directly: 2 sits after 1, not beside it. 3
  // waits for nothing and only 2 waits for it: it sits just before 2; 4
  // stands alone.
  const std::vector<GraphEdge> edges = {{0, 1}, {1, 2}, {0, 2}, {3, 2}};
  const auto layout = LayOutGraph(5, edges);
  EXPECT_EQ(layout.layer, (std::vector<size_t>{0, 1, 2, 1, 0}));
  ASSERT_EQ(layout.layers.size(), 3u);
  EXPECT_EQ(layout.layers[0], (std::vector<size_t>{0, 4}));
  for (size_t v = 0; v < 5; ++v) EXPECT_EQ(layout.layers[layout.layer[v]][layout.position[v]], v);
  EXPECT_EQ(layout.closes_cycle, std::vector<bool>(4, false));
}

TEST(GraphLayout, CyclesAreLaidOutWithOneEdgeSetAside) {
  // 0 -> 1 -> 2 -> 1, a self edge on 3, and an edge to a node that is not there.
  const std::vector<GraphEdge> edges = {{0, 1}, {1, 2}, {2, 1}, {3, 3}, {0, 9}};
  const auto layout = LayOutGraph(4, edges);
  EXPECT_EQ(layout.closes_cycle, (std::vector<bool>{false, false, true, true, true}));
  EXPECT_EQ(layout.layer, (std::vector<size_t>{0, 1, 2, 0}));
}

TEST(GraphLayout, OrderWithinLayersRemovesAvoidableCrossings) {
  // Two chains drawn crossed in creation order: a0 b0 in layer 0, then
  // b1 a1 in layer 1, then a2 b2 — a0->a1, b0->b1, a1->a2, b1->b2.
  const std::vector<GraphEdge> edges = {{0, 3}, {1, 2}, {3, 4}, {2, 5}};
  LayOutGraph(6, edges);
  GraphLayout unordered;
  unordered.layer = {0, 0, 1, 1, 2, 2};
  unordered.layers = {{0, 1}, {2, 3}, {4, 5}};
  unordered.position = {0, 1, 0, 1, 0, 1};
  unordered.closes_cycle.assign(edges.size(), false);
  EXPECT_EQ(CountCrossings(unordered, edges), 2u);
  EXPECT_EQ(CountCrossings(LayOutGraph(6, edges), edges), 0u);
}

TEST(GraphLayout, ALongChainAndAWideLayerStayCheap) {
  std::vector<GraphEdge> chain;
  for (size_t i = 0; i + 1 < 3000; ++i) chain.push_back({i, i + 1});
  EXPECT_EQ(LayOutGraph(3000, chain).layers.size(), 3000u);
  std::vector<GraphEdge> fan;
  for (size_t i = 1; i < 3000; ++i) fan.push_back({0, i});
  EXPECT_EQ(LayOutGraph(3000, fan).layers.size(), 2u);
}

}  // namespace
}  // namespace serve
