#include "serve/run_page.h"

#include "report/run_overview.h"
#include "serve/graph_svg.h"
#include "serve/html.h"
#include "serve/pages.h"
#include "store/vocabulary.h"

namespace serve {
namespace {

std::string Field(std::string_view name, const std::string& value_html, std::string_view css_class = "") {
  return "<div class=\"field" + std::string(css_class.empty() ? "" : " ") + std::string(css_class) + "\"><dt>" +
         std::string(name) + "</dt><dd>" + value_html + "</dd></div>";
}

// What a card shows beside the task's row: its stalled reason, its write
// scope and what that scope waits for (each may be missing).
struct CardExtras {
  const std::string* stalled = nullptr;
  const std::vector<std::string>* paths = nullptr;
  const std::string* held = nullptr;
};

template <class Map>
const typename Map::mapped_type* Find(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::string Card(const store::TaskBoardRow& row, const store::GraphTask* node, const CardExtras& extras,
                 const Time& now) {
  const std::string* stalled = extras.stalled;
  const auto& t = row.task;
  const std::string shown = node ? store::ShownStatus(t, node->no_result, node->land_state) : t.status;
  std::string classes = "card st-" + html::Text(t.status);
  if (stalled) classes += " stalled";
  if (node && !node->stuck_reason.empty()) classes += " stuck";
  std::string out = "<article class=\"" + classes + "\" id=\"task-" + html::Text(html::Segment(t.task_id)) +
                    "\" data-task=\"" + html::Text(t.task_id) + "\"><h3><code>" + html::Text(t.task_id) +
                    "</code></h3><p class=\"title\">" + html::Text(t.title) + "</p><dl>";
  const std::string worker = row.attempt ? row.attempt->assigned_to : t.default_to;
  out += Field("worker", worker.empty() ? "-" : html::Text(worker));
  if (t.latest_attempt_no > 0) {
    std::string attempt = std::to_string(t.latest_attempt_no);
    if (row.attempt && !row.attempt->thread_id.empty())
      attempt = html::Link("/threads/", row.attempt->thread_id, "#" + attempt);
    out += Field("attempt", attempt);
  }
  out += Field("age", TimeHtml(t.updated_at, now));
  const std::string lease = report::LeaseText(row, now);
  if (lease != "-") out += Field("lease", html::Text(lease), lease.starts_with("expired") ? "expired" : "");
  if (shown != t.status) out += Field("result", html::Text(shown.substr(shown.find(", ") + 2)));
  if (extras.paths) {
    std::string globs;
    for (const auto& g : *extras.paths) globs += (globs.empty() ? "" : " ") + std::string("<code>") + html::Text(g) + "</code>";
    out += Field("paths", globs);
  }
  out += "</dl>";
  if (extras.held) out += "<p class=\"flag held\">" + html::Text(*extras.held) + "</p>";
  if (stalled) out += "<p class=\"flag stalled\">stalled: " + html::Text(*stalled) + "</p>";
  if (node && !node->stuck_reason.empty()) out += "<p class=\"flag stuck\">stuck: " + html::Text(node->stuck_reason) + "</p>";
  return out + "</article>\n";
}

}  // namespace

std::string RunPage(const RunBoard& board, const Time& now, uint64_t generation) {
  const auto& run = board.run;
  std::map<std::string_view, const store::GraphTask*> nodes;
  for (const auto& node : board.graph.tasks) nodes[node.task.task_id] = &node;

  std::string body = "<h1>run <code>" + html::Text(run.run_id) + "</code> <span class=\"badge st-" +
                     html::Text(run.status) + "\">" + html::Text(run.status) + "</span></h1>\n<p class=\"goal\">" +
                     html::Text(run.goal) + "</p>\n";
  if (!run.summary.empty()) body += "<p class=\"summary\">" + html::Text(run.summary) + "</p>\n";
  body += "<p class=\"meta\">" + std::to_string(board.rows.size()) + " tasks, updated " + TimeHtml(run.updated_at, now) +
          "</p>\n<div class=\"columns\">\n";
  for (const auto& status : store::kTaskStatuses) {
    std::string cards;
    size_t count = 0;
    for (const auto& row : board.rows) {
      if (row.task.status != status) continue;
      ++count;
      auto node = nodes.find(row.task.task_id);
      const CardExtras extras{Find(board.stalled, row.task.task_id), Find(board.paths, row.task.task_id),
                              Find(board.held, row.task.task_id)};
      cards += Card(row, node == nodes.end() ? nullptr : node->second, extras, now);
    }
    body += "<section class=\"column st-" + status + "\" data-status=\"" + status + "\"><h2>" + status +
            " <span class=\"count\">" + std::to_string(count) + "</span></h2>\n" + cards + "</section>\n";
  }
  body += "</div>\n<h2>Dependencies</h2>\n<div class=\"graph-box\">" + GraphSvg(board.graph) + "</div>\n";
  return html::Page("run " + run.run_id, body, generation);
}

}  // namespace serve
