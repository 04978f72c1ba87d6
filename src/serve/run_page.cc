/*
 * Turns one run's board data into the HTML page for that run. RunPage first indexes the graph
 * tasks and the waiting entries by task ID, then walks the status columns and has Card render each
 * row that belongs in one. Card works only from what it is handed: the row, its graph node and a
 * bundle of pointers, where null means there is nothing to show. The indexes and bundles point
 * into the board and own nothing, so the board must stay unchanged until the page string is built.
 * Text taken from the board is escaped where it is put into markup.
 */
#include "serve/run_page.h"

#include "report/run_overview.h"
#include "serve/graph_svg.h"
#include "serve/html.h"
#include "serve/needs_you_html.h"
#include "serve/pages.h"
#include "store/vocabulary.h"

namespace serve {
namespace {

// Puts value_html in unchanged, so the caller must already have escaped it or built it as markup.
// A class is added after "field": "result" gives class="field result".
std::string Field(std::string_view name, const std::string& value_html, std::string_view css_class = "") {
  return "<div class=\"field" + std::string(css_class.empty() ? "" : " ") + std::string(css_class) + "\"><dt>" +
         std::string(name) + "</dt><dd>" + value_html + "</dd></div>";
}

// What a card shows beside the task's row: what waits for a person on it,
// the answer it has not read yet, its write scope, what that scope waits
// for and its verify commands (each may be missing).
struct CardExtras {
  const store::NeedsYouEntry* need = nullptr;
  const store::GivenAnswer* answer = nullptr;
  const std::vector<std::string>* paths = nullptr;
  const std::string* held = nullptr;
  const std::vector<store::VerifyCommandState>* verify = nullptr;
};

// The pointer refers to the value inside the map, so it is good only while that map lives and
// keeps the entry.
template <class Map>
const typename Map::mapped_type* Find(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

using Nodes = std::map<std::string_view, const store::GraphTask*>;

// The style of a done card: its result decides it.
std::string DoneClass(const store::GraphTask* node) {
  // The order of the tests matters: a missing result wins over any landing state. After that, a
  // state that is neither empty nor "landed" counts as a failed landing, and an empty one adds no
  // class.
  if (!node || node->task.status != "done") return "";
  if (node->no_result) return " done-no-result";
  if (node->land_state == "landed") return " done-landed";
  if (!node->land_state.empty()) return " land-failed";
  return "";
}

// A planned task's dependencies that are not landed or done, with their
// state: "build (running)".
std::string WaitsFor(const store::GraphTask& node, const Nodes& nodes) {
  // Keeps the order of depends_on and skips IDs that have no node in the graph. Being done is not
  // enough to drop a dependency: one that is done but has a landing state other than "landed" is
  // still listed, while one with no landing state counts as finished. The result is empty when
  // nothing holds the task back, and Card then leaves the line out.
  std::string out;
  for (const auto& dep : node.depends_on) {
    auto it = nodes.find(dep);
    if (it == nodes.end()) continue;
    const auto& d = *it->second;
    if (d.task.status == "done" && (d.land_state.empty() || d.land_state == "landed")) continue;
    out += (out.empty() ? "" : ", ") + std::string("<code>") + html::Text(dep) + "</code> (" +
           html::Text(store::ShownStatus(d.task, d.no_result, d.land_state)) + ")";
  }
  return out;
}

// Both node and the members of extras may be null, and each use below checks for that. The
// optional parts simply disappear, while worker and age are always shown.
std::string Card(const store::TaskBoardRow& row, const store::GraphTask* node, const Nodes& nodes,
                 const CardExtras& extras, const Time& now) {
  const auto& t = row.task;
  const store::NeedsYouEntry* need = extras.need;
  const bool stalled = need && need->kind == store::kNeedsStalled;
  // Without a graph node the stored status is used as it is, so the result field further down is
  // not shown.
  const std::string shown = node ? store::ShownStatus(t, node->no_result, node->land_state) : t.status;
  std::string classes = "card st-" + html::Text(t.status) + DoneClass(node);
  if (stalled) classes += " stalled";
  if (need) classes += " needs-you";
  if (node && !node->stuck_reason.empty()) classes += " stuck";
  // The element's id goes through html::Segment before escaping, while data-task carries the task
  // ID with escaping alone, so the two can differ for the same task.
  std::string out = "<article class=\"" + classes + "\" id=\"task-" + html::Text(html::Segment(t.task_id)) +
                    "\" data-task=\"" + html::Text(t.task_id) + "\"><h3><code>" + html::Text(t.task_id) +
                    "</code></h3><p class=\"title\">" + html::Text(t.title) + "</p><dl>";
  // An attempt, when there is one, decides the worker even if its assignee is empty; the task's
  // default is used only when there is no attempt.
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
  // Takes what follows the first ", ", so "done, landed" would show "landed" beside a card already
  // in the done column. This relies on a shown status that differs from the stored one having that
  // separator.
  if (shown != t.status) out += Field("result", html::Text(shown.substr(shown.find(", ") + 2)), "result");
  if (extras.paths) {
    std::string globs;
    for (const auto& g : *extras.paths) {
      if (!globs.empty()) globs.append(" ");
      globs.append("<code>").append(html::Text(g)).append("</code>");
    }
    out += Field("paths", globs);
  }
  if (extras.verify) {
    // One line per command, styled by its last result ("" until a land ran it).
    std::string commands;
    for (const auto& v : *extras.verify) {
      commands.append("<span class=\"verify-command v-").append(v.last_result.empty() ? "not-run" : html::Text(v.last_result));
      commands.append("\"><code>").append(html::Text(v.command)).append("</code> ");
      commands.append(html::Text(report::VerifyResultText(v))).append("</span>");
    }
    out += Field("verify", commands, "verify");
  }
  out += "</dl>";
  // Why the card is where it is, in the words a person acts on.
  if (need && need->kind == store::kNeedsQuestion) {
    out += "<p class=\"why question\"><b>" + html::Text(need->who) + " asks:</b> " + html::Text(need->text) + "</p>";
  } else if (extras.answer) {
    // Tested after an open question but before the failures: a question still waiting hides an
    // earlier answer, and an unread answer hides the failure text. At most one of these paragraphs
    // appears.
    out += "<p class=\"why answered\">answered by <b>" + html::Text(extras.answer->from_agent) + "</b> " +
           TimeHtml(extras.answer->at, now) + ": " + html::Text(extras.answer->summary) +
           "; waiting for the worker</p>";
  } else if (need && need->kind == store::kNeedsFailed) {
    out += "<p class=\"why failure\">" + html::Text(need->text) + "</p>";
  } else if (need && need->kind == store::kNeedsLandFailed) {
    out += "<p class=\"why land-failure\"><b>could not land:</b> " + html::Text(need->text) + "</p>";
  }
  // A stuck task gets its stuck reason further down instead of the list of dependencies, so the
  // card does not give both.
  if (node && t.status == "planned" && node->stuck_reason.empty()) {
    const std::string waits = WaitsFor(*node, nodes);
    if (!waits.empty()) out += "<p class=\"why waits\">waits for " + waits + "</p>";
  }
  if (extras.held) out += "<p class=\"flag held\">" + html::Text(*extras.held) + "</p>";
  // The stall is a flag of its own outside the chain above, so it can stand beside an unread
  // answer. Reading need here is fine because stalled is true only when need is set.
  if (stalled) out += "<p class=\"flag stalled\">stalled: " + html::Text(need->text) + " " + TimeHtml(need->since, now) + "</p>";
  if (node && !node->stuck_reason.empty()) out += "<p class=\"flag stuck\">stuck: " + html::Text(node->stuck_reason) + "</p>";
  return out + "</article>\n";
}

}  // namespace

std::string RunPage(const RunBoard& board, const Time& now, uint64_t generation, AnswerForms forms) {
  const auto& run = board.run;
  Nodes nodes;
  // The keys are views of the task IDs held in board.graph.tasks, so copying the nodes into a
  // temporary here would leave them dangling.
  for (const auto& node : board.graph.tasks) nodes[node.task.task_id] = &node;
  // A task's first entry decides its card (a stalled blocked task shows its
  // question, which is what a person answers).
  std::map<std::string, const store::NeedsYouEntry*> needs;
  // emplace leaves an existing key alone, which is what keeps the first entry; assigning with []
  // would keep the last.
  for (const auto& e : board.needs_you) needs.emplace(e.task_id, &e);

  std::string body = "<h1>run <code>" + html::Text(run.run_id) + "</code> <span class=\"badge run-st st-" +
                     html::Text(run.status) + "\">" + html::Text(run.status) + "</span></h1>\n<p class=\"goal\">" +
                     html::Text(run.goal) + "</p>\n";
  if (!run.summary.empty()) body += "<p class=\"summary\">" + html::Text(run.summary) + "</p>\n";
  body += "<p class=\"meta\">" + std::to_string(board.rows.size()) + " tasks, updated " + TimeHtml(run.updated_at, now) +
          "</p>\n";
  body += NeedsYouHtml(board.needs_you, now, forms, RunColumn::Hidden);
  body += "<div class=\"columns\">\n";
  // Columns come from this fixed list, so a status without tasks still gets a column with count 0.
  // A row whose status is not in the list gets no card, though the total above includes it.
  for (const auto& status : store::kTaskStatuses) {
    std::string cards;
    size_t count = 0;
    for (const auto& row : board.rows) {
      if (row.task.status != status) continue;
      ++count;
      auto node = nodes.find(row.task.task_id);
      auto need = needs.find(row.task.task_id);
      // The values are matched to CardExtras by position, so a change in the order of its members
      // must be made here too.
      const CardExtras extras{need == needs.end() ? nullptr : need->second, Find(board.answers, row.task.task_id),
                              Find(board.paths, row.task.task_id), Find(board.held, row.task.task_id),
                              Find(board.verify, row.task.task_id)};
      cards += Card(row, node == nodes.end() ? nullptr : node->second, nodes, extras, now);
    }
    body += "<section class=\"column st-" + status + "\" data-status=\"" + status + "\"><h2>" + status +
            " <span class=\"count\">" + std::to_string(count) + "</span></h2>\n" + cards + "</section>\n";
  }
  body += "</div>\n<h2>Dependencies</h2>\n<p class=\"legend\"><span class=\"edge-key landed\"></span> landed "
          "<span class=\"edge-key waiting\"></span> not landed yet</p>\n<div class=\"graph-box\">" +
          GraphSvg(board.graph) + "</div>\n";
  return html::Page("run " + run.run_id, body, generation);
}

}  // namespace serve
