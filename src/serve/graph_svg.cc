#include "serve/graph_svg.h"

#include <cstdlib>
#include <map>

#include "serve/graph_layout.h"
#include "serve/html.h"
#include "store/vantry/landing.h"

namespace serve {
namespace {

constexpr int kBoxWidth = 200, kBoxHeight = 52, kColumnGap = 70, kRowGap = 16, kMargin = 12;
constexpr size_t kTitleChars = 26;

// At most `limit` code points, with an ellipsis when cut; never splits one.
std::string Shorten(std::string_view text, size_t limit) {
  size_t points = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (points++ == limit) return std::string(text.substr(0, i)) + "\u2026";
  }
  return std::string(text);
}

int X(size_t layer) { return kMargin + static_cast<int>(layer) * (kBoxWidth + kColumnGap); }
int Y(size_t position) { return kMargin + static_cast<int>(position) * (kBoxHeight + kRowGap); }
int Middle(size_t position) { return Y(position) + kBoxHeight / 2; }

// Where an edge crosses a column it passes through: in the gap between two
// boxes of that column (or above the first, below the last) nearest to
// `want`, never across a box.
int LaneThrough(size_t boxes, int want) {
  int best = kMargin / 2, best_distance = std::abs(want - best);
  for (size_t k = 1; k <= boxes; ++k) {
    const int lane = Y(k) - kRowGap / 2;
    if (std::abs(want - lane) < best_distance) best = lane, best_distance = std::abs(want - lane);
  }
  return best;
}

std::string P(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }

// A curve from one column's edge to the next one's across the gap between
// them: its control points share the gap's middle, so it stays in the gap.
std::string AcrossGap(int x0, int y0, int x1, int y1) {
  const int mid = (x0 + x1) / 2;
  return " C" + P(mid, y0) + " " + P(mid, y1) + " " + P(x1, y1);
}

// The path of an edge drawn forward, from the right side of the task waited
// for to the left side of the task that waits, through a lane in each
// column between them.
std::string ForwardPath(const GraphLayout& layout, size_t from, size_t to) {
  const size_t a = layout.layer[from], b = layout.layer[to];
  const int y1 = Middle(layout.position[from]), y2 = Middle(layout.position[to]);
  int x = X(a) + kBoxWidth, y = y1;
  std::string d = "M";
  d += P(x, y);
  for (size_t l = a + 1; l < b; ++l) {
    const int want = y1 + static_cast<int>((static_cast<int64_t>(y2 - y1) * static_cast<int64_t>(l - a)) /
                                           static_cast<int64_t>(b - a));
    const int lane = LaneThrough(layout.layers[l].size(), want);
    d += AcrossGap(x, y, X(l), lane) + " H" + std::to_string(X(l) + kBoxWidth);
    x = X(l) + kBoxWidth;
    y = lane;
  }
  return d + AcrossGap(x, y, X(b), y2);
}

// An edge that points back (it closes a cycle): down the gap after the
// task waited for, along a lane below every box, up the gap before the task
// that waits.
std::string BackPath(const GraphLayout& layout, size_t from, size_t to, int bottom_lane) {
  const size_t a = layout.layer[from], b = layout.layer[to];
  const int out_x = X(a) + kBoxWidth + kColumnGap / 2, in_x = X(b) - (b == 0 ? kMargin / 2 : kColumnGap / 2);
  // Appended piece by piece: gcc 12 at -O3 warns of a bogus overlap in
  // chains of literal + string.
  std::string d = "M";
  d.append(P(X(a) + kBoxWidth, Middle(layout.position[from])));
  d.append(" H").append(std::to_string(out_x)).append(" V").append(std::to_string(bottom_lane));
  d.append(" H").append(std::to_string(in_x)).append(" V").append(std::to_string(Middle(layout.position[to])));
  d.append(" H").append(std::to_string(X(b)));
  return d;
}

// Whether the task waited for has landed: the edge of one that has not is
// drawn dashed.
bool Landed(const store::GraphTask& dependency) { return dependency.land_state == "landed"; }

}  // namespace

std::string GraphSvg(const store::RunGraph& graph) {
  const size_t n = graph.tasks.size();
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < n; ++i) index[graph.tasks[i].task.task_id] = i;
  std::vector<GraphEdge> edges;
  for (size_t i = 0; i < n; ++i)
    for (const auto& dep : graph.tasks[i].depends_on)
      if (auto it = index.find(dep); it != index.end()) edges.push_back({it->second, i});
  const GraphLayout layout = LayOutGraph(n, edges);
  size_t rows = 0;
  for (const auto& l : layout.layers) rows = std::max(rows, l.size());
  bool backward = false;
  for (const auto& [from, to] : edges) backward = backward || layout.layer[to] <= layout.layer[from];
  const int bottom_lane = Y(rows) - kRowGap + kMargin;
  const int width = layout.layers.empty() ? 2 * kMargin : X(layout.layers.size()) - kColumnGap + kMargin;
  const int height = (rows == 0 ? 2 * kMargin : Y(rows) - kRowGap + kMargin) + (backward ? kMargin * 2 : 0);

  std::string out = "<svg class=\"graph\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(height) + "\" role=\"img\" aria-label=\"dependency graph\">\n";
  out += "<defs><marker id=\"arrow\" viewBox=\"0 0 8 8\" refX=\"8\" refY=\"4\" markerWidth=\"8\" markerHeight=\"8\" "
         "orient=\"auto\"><path d=\"M0,0 L8,4 L0,8 z\" class=\"arrowhead\"/></marker></defs>\n";
  for (size_t e = 0; e < edges.size(); ++e) {
    const auto [from, to] = edges[e];
    const auto& dependency = graph.tasks[from];
    const bool on_cycle = !dependency.cycle.empty() && !graph.tasks[to].cycle.empty();
    const bool back = layout.layer[to] <= layout.layer[from];
    std::string classes = "edge";
    classes += Landed(dependency) ? " landed" : " waiting";
    if (on_cycle || layout.closes_cycle[e]) classes += " cycle";
    out += "<path class=\"" + classes + "\" data-from=\"" + html::Text(dependency.task.task_id) + "\" data-to=\"" +
           html::Text(graph.tasks[to].task.task_id) + "\" d=\"" +
           (back ? BackPath(layout, from, to, bottom_lane) : ForwardPath(layout, from, to)) +
           "\" marker-end=\"url(#arrow)\"><title>" +
           html::Text(graph.tasks[to].task.task_id + " waits for " + dependency.task.task_id + " (" +
                      store::ShownStatus(dependency.task, dependency.no_result, dependency.land_state) + ")") +
           "</title></path>\n";
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& node = graph.tasks[i];
    const auto& t = node.task;
    std::string classes = "node st-" + html::Text(t.status);
    if (!node.stuck_reason.empty()) classes += " stuck";
    if (!node.cycle.empty()) classes += " cycle";
    if (node.land_state == store::kLandConflict || node.land_state == store::kLandCheckFailed) classes += " land-failed";
    const int x = X(layout.layer[i]), y = Y(layout.position[i]);
    std::string tip = t.task_id + ": " + t.title + "\n" + store::ShownStatus(t, node.no_result, node.land_state);
    if (!node.stuck_reason.empty()) tip += "\nstuck: " + node.stuck_reason;
    out += "<a href=\"#task-" + html::Text(html::Segment(t.task_id)) + "\"><g class=\"" + classes +
           "\" data-task=\"" + html::Text(t.task_id) + "\" transform=\"translate(" + std::to_string(x) + "," +
           std::to_string(y) + ")\"><title>" + html::Text(tip) + "</title><rect width=\"" +
           std::to_string(kBoxWidth) + "\" height=\"" + std::to_string(kBoxHeight) +
           "\" rx=\"6\"/><text x=\"8\" y=\"16\" class=\"id\">" + html::Text(Shorten(t.task_id, kTitleChars)) +
           "</text><text x=\"8\" y=\"31\">" + html::Text(Shorten(t.title, kTitleChars)) +
           "</text><text x=\"8\" y=\"45\" class=\"status\">" +
           html::Text(node.stuck_reason.empty() ? store::ShownStatus(t, node.no_result, node.land_state)
                                                : "stuck: " + Shorten(node.stuck_reason, kTitleChars - 7)) +
           "</text></g></a>\n";
  }
  return out + "</svg>\n";
}

}  // namespace serve
