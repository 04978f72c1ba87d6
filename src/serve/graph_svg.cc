#include "serve/graph_svg.h"

#include <map>

#include "serve/graph_layout.h"
#include "serve/html.h"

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
  const int width = layout.layers.empty() ? 2 * kMargin : X(layout.layers.size()) - kColumnGap + kMargin;
  const int height = rows == 0 ? 2 * kMargin : Y(rows) - kRowGap + kMargin;

  std::string out = "<svg class=\"graph\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(height) + "\" role=\"img\" aria-label=\"dependency graph\">\n";
  out += "<defs><marker id=\"arrow\" viewBox=\"0 0 8 8\" refX=\"8\" refY=\"4\" markerWidth=\"8\" markerHeight=\"8\" "
         "orient=\"auto\"><path d=\"M0,0 L8,4 L0,8 z\" class=\"arrowhead\"/></marker></defs>\n";
  for (size_t e = 0; e < edges.size(); ++e) {
    const auto [from, to] = edges[e];
    const bool on_cycle = !graph.tasks[from].cycle.empty() && !graph.tasks[to].cycle.empty();
    const int x1 = X(layout.layer[from]) + kBoxWidth, y1 = Y(layout.position[from]) + kBoxHeight / 2;
    const int x2 = X(layout.layer[to]), y2 = Y(layout.position[to]) + kBoxHeight / 2;
    const int bend = std::max(kColumnGap / 2, (x2 > x1 ? x2 - x1 : x1 - x2) / 3);
    out += "<path class=\"edge" + std::string(on_cycle || layout.closes_cycle[e] ? " cycle" : "") + "\" d=\"M" +
           std::to_string(x1) + "," + std::to_string(y1) + " C" + std::to_string(x1 + bend) + "," +
           std::to_string(y1) + " " + std::to_string(x2 - bend) + "," + std::to_string(y2) + " " +
           std::to_string(x2) + "," + std::to_string(y2) + "\" marker-end=\"url(#arrow)\"/>\n";
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& node = graph.tasks[i];
    const auto& t = node.task;
    std::string classes = "node st-" + html::Text(t.status);
    if (!node.stuck_reason.empty()) classes += " stuck";
    if (!node.cycle.empty()) classes += " cycle";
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
