// `vantry graph`: the run's dependency graph with each task's status, as a
// text tree (the default), Mermaid or Graphviz DOT. Edges point from a task
// to the tasks that wait for it, the order in which work flows.
#include <functional>
#include <map>

#include "base/strings.h"
#include "cli/frame/terminal.h"
#include "cli/vantry/commands.h"
#include "report/graph_data.h"
#include "store/vantry/vantry_store.h"

namespace cli::vantry {
namespace {

enum class GraphFormat { Text, Mermaid, Dot };

// The colours of one status, shared by the Mermaid and DOT output. The status text also serves as
// the Mermaid class name.
struct StatusFill {
  const char* status;
  const char* fill;
  const char* stroke;
};
// The first entry is what FillOf falls back to, so planned has to stay in front.
constexpr StatusFill kFills[] = {
    {"planned", "#f1f3f5", "#868e96"}, {"ready", "#d0ebff", "#1971c2"},     {"dispatched", "#c5f6fa", "#0c8599"},
    {"running", "#c5f6fa", "#0c8599"}, {"blocked", "#fff3bf", "#e67700"},   {"done", "#d3f9d8", "#2b8a3e"},
    {"failed", "#ffe3e3", "#c92a2a"},  {"cancelled", "#e9ecef", "#495057"},
};

// A status missing from the table is drawn as planned. Mermaid therefore never names a class that
// has no classDef.
const StatusFill& FillOf(std::string_view status) {
  for (const auto& f : kFills)
    if (status == f.status) return f;
  return kFills[0];
}

// Tasks that wait for each task, in creation order.
std::map<std::string, std::vector<size_t>> Dependents(const store::RunGraph& graph) {
  // Keyed by the ID of the task waited for; the values are indexes into graph.tasks. If t1 and t2
  // both depend on a, the entry for a holds the indexes of t1 and t2.
  std::map<std::string, std::vector<size_t>> out;
  for (size_t i = 0; i < graph.tasks.size(); ++i)
    for (const auto& dep : graph.tasks[i].depends_on) out[dep].push_back(i);
  return out;
}

// Walks depth first from the tasks that depend on nothing. A task with several dependencies
// appears under each of them but is expanded once: with b and c waiting for a, and d waiting for
// both, d is drawn in full under b and as "(see above)" under c.
std::string TextTree(const store::RunGraph& graph, const Style& style) {
  std::string out = style.Paint("run " + TerminalSafe(graph.run.run_id), Colour::Bold) + "  " +
                    style.Paint(graph.run.status, StatusColour(graph.run.status)) + "  " +
                    TerminalSafe(graph.run.goal) + "\n";
  if (graph.tasks.empty()) return out + "no tasks\n";
  auto dependents = Dependents(graph);
  std::vector<bool> shown(graph.tasks.size(), false);
  // A std::function, since the lambda has to call itself by name. lead is the prefix of this
  // task's own line, indent the prefix its children's lines build on.
  std::function<void(size_t, const std::string&, const std::string&)> draw = [&](size_t i, const std::string& lead,
                                                                                 const std::string& indent) {
    const auto& node = graph.tasks[i];
    const auto& t = node.task;
    out += lead + style.Paint(TerminalSafe(t.task_id), Colour::Bold);
    // This check also ends the recursion on a cycle, so the mark below has to be set before the
    // children are drawn.
    if (shown[i]) {
      out += style.Paint("  (see above)", Colour::Dim) + "\n";
      return;
    }
    shown[i] = true;
    // The words come from ShownStatus, which also looks at the result and landing state, while the
    // colour follows the stored status alone.
    out += std::string("  ") + style.Paint(store::ShownStatus(t, node.no_result, node.land_state), StatusColour(t.status)) + "  " +
           TerminalSafe(t.title);
    if (!node.stuck_reason.empty()) out += std::string("  ") + style.Paint("stuck: " + node.stuck_reason, Colour::Red);
    out += "\n";
    // A task nobody waits for gets an empty entry here. The recursion may add more entries while
    // kids is in use, which is fine because std::map keeps references valid on insertion.
    const auto& kids = dependents[t.task_id];
    for (size_t k = 0; k < kids.size(); ++k) {
      bool last = k + 1 == kids.size();
      // Below a last child the column stays blank; below the others a bar carries on to the next
      // sibling.
      draw(kids[k], indent + (last ? "└── " : "├── "), indent + (last ? "    " : "│   "));
    }
  };
  // Roots go first so that the second pass finds only what they could not reach.
  for (size_t i = 0; i < graph.tasks.size(); ++i)
    if (graph.tasks[i].depends_on.empty()) draw(i, "", "");
  // Tasks reachable from no root sit on a cycle (or wait on one).
  for (size_t i = 0; i < graph.tasks.size(); ++i)
    if (!shown[i]) draw(i, "", "");
  return out;
}

// Escapes the characters that Mermaid or its HTML labels would read as syntax. '#' is among them
// because it opens an entity. Working on one input character at a time keeps the '#' of an entity
// just written from being escaped again: "#1" in quotes becomes #quot;#35;1#quot;.
std::string MermaidLabel(std::string_view text) {
  std::string out;
  for (char c : TerminalSafe(text)) {
    switch (c) {
      case '"': out += "#quot;"; break;
      case '#': out += "#35;"; break;
      case '<': out += "#lt;"; break;
      case '>': out += "#gt;"; break;
      case '&': out += "#amp;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Mermaid(const store::RunGraph& graph) {
  // Nodes are named t1, t2 and so on by position, so a task ID with spaces or punctuation appears
  // only inside a quoted label. Dependencies are expected to be tasks of this graph, as only those
  // get a name.
  std::map<std::string, std::string> ids;
  for (size_t i = 0; i < graph.tasks.size(); ++i)
    ids[graph.tasks[i].task.task_id] = std::string("t") + std::to_string(i + 1);
  std::string out = "flowchart TD\n";
  for (const auto& node : graph.tasks) {
    const auto& t = node.task;
    // The parts are escaped before they are joined, so the <br/> between them stays markup.
    std::string label =
        MermaidLabel(t.task_id) + ": " + MermaidLabel(t.title) + "<br/>" + store::ShownStatus(t, node.no_result, node.land_state);
    if (!node.stuck_reason.empty()) label += "<br/>stuck: " + MermaidLabel(node.stuck_reason);
    out += "    " + ids[t.task_id] + "[\"" + label + "\"]\n";
  }
  for (const auto& node : graph.tasks)
    for (const auto& dep : node.depends_on) out += "    " + ids[dep] + " --> " + ids[node.task.task_id] + "\n";
  for (const auto& f : kFills)
    out += "    classDef " + std::string(f.status) + " fill:" + f.fill + ",stroke:" + f.stroke + "\n";
  // Sets no fill, so a stuck task keeps the fill of its status and changes only its border.
  out += "    classDef stuck stroke:#c92a2a,stroke-width:3px,stroke-dasharray:5 5\n";
  for (const auto& node : graph.tasks) {
    out += "    class " + ids[node.task.task_id] + " " + FillOf(node.task.status).status + "\n";
    if (!node.stuck_reason.empty()) out += "    class " + ids[node.task.task_id] + " stuck\n";
  }
  return out;
}

// Inside a quoted DOT string a quote would end the text and a backslash would start an escape, so
// both get a backslash in front: a"b becomes a\"b.
std::string DotEscape(std::string_view text) {
  std::string out;
  for (char c : TerminalSafe(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string DotString(std::string_view text) { return std::string("\"") + DotEscape(text) + "\""; }

std::string Dot(const store::RunGraph& graph) {
  std::string out = "digraph run {\n";
  out += "    label=" + DotString("run " + graph.run.run_id + " (" + graph.run.status + "): " + graph.run.goal) + ";\n";
  out += "    labelloc=t;\n    rankdir=LR;\n";
  out += "    node [shape=box, style=\"rounded,filled\", fontname=\"Helvetica\"];\n";
  for (const auto& node : graph.tasks) {
    const auto& t = node.task;
    const auto& fill = FillOf(t.status);
    // Lines of the label are joined with DOT's own line-break escape.
    std::string label =
        std::string("\"") + DotEscape(t.task_id) + std::string("\\n") + DotEscape(t.title) + "\\n" +
        store::ShownStatus(t, node.no_result, node.land_state);
    // Added to the escaped label directly; passing the whole label through DotString would double
    // the backslash of each line break.
    if (!node.stuck_reason.empty()) label += std::string("\\nstuck: ") + DotEscape(node.stuck_reason);
    label += "\"";
    // Quoting lets the task ID itself be the node name, so DOT needs no table of short names as
    // Mermaid does.
    out += "    " + DotString(t.task_id) + " [label=" + label + ", fillcolor=\"" + fill.fill + "\", color=\"" +
           fill.stroke + "\"";
    // A node's own style replaces the default one, so rounded and filled are repeated; without
    // filled the status colour would be lost.
    if (!node.stuck_reason.empty()) out += ", penwidth=2, style=\"rounded,filled,dashed\", fontcolor=\"#c92a2a\"";
    out += "];\n";
  }
  for (const auto& node : graph.tasks)
    for (const auto& dep : node.depends_on)
      out += "    " + DotString(dep) + " -> " + DotString(node.task.task_id) + ";\n";
  return out + "}\n";
}

}  // namespace

std::unique_ptr<Command> NewGraphCommand() {
  auto cmd = std::make_unique<Command>("graph", "Draw the run's dependency graph with each task's status");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->Required("run", "Run ID").String("format", "Output format: text, mermaid or dot", "text");
  cmd->Choices("format", {"text", "mermaid", "dot"}, ChoiceRule::One);
  cmd->Examples(
      "vantry graph --run R1\n"
      "# a picture for a Markdown page, or through Graphviz\n"
      "vantry graph --run R1 --format mermaid\n"
      "vantry graph --run R1 --format dot | dot -Tsvg > run.svg");
  cmd->action = [](Invocation& inv) -> Status {
    // The frame has checked the word; blank means text.
    const std::string format_value = inv.String("format");
    const std::string_view format_name = TrimSpace(format_value);
    GraphFormat format = format_name == "mermaid" ? GraphFormat::Mermaid
                         : format_name == "dot"   ? GraphFormat::Dot
                                                  : GraphFormat::Text;
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto graph, vs.GetRunGraph(inv.String("run")));
    // JSON output is chosen before the format is looked at, so --format has no effect on it.
    if (inv.json()) return inv.Emit(report::GraphData(graph), "");
    switch (format) {
      case GraphFormat::Mermaid: return inv.Print(Mermaid(graph));
      case GraphFormat::Dot: return inv.Print(Dot(graph));
      case GraphFormat::Text: break;
    }
    // Only the tree takes a style; Mermaid and DOT are input for other programs and carry no
    // colour codes.
    return inv.Print(TextTree(graph, inv.OutputStyle()));
  };
  return cmd;
}

}  // namespace cli::vantry
