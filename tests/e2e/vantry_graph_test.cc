// `vantry graph`: the text tree, and Mermaid and DOT output read back by a
// parser (Graphviz's own for DOT), with the stuck tasks marked.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "fixtures.h"
#include "harness.h"
#include "terminal_run.h"
#include "engine.h"

namespace e2e {
namespace {

using Edges = std::set<std::pair<std::string, std::string>>;  // {dependency, dependent}

// A Mermaid label's text: entity codes decoded.
std::string MermaidText(std::string label) {
  for (const auto& [code, ch] : std::vector<std::pair<std::string, std::string>>{
           {"#quot;", "\""}, {"#lt;", "<"}, {"#gt;", ">"}, {"#amp;", "&"}, {"#35;", "#"}}) {
    for (size_t at; (at = label.find(code)) != std::string::npos;) label.replace(at, code.size(), ch);
  }
  return label;
}

// A run with a done chain, a failed task and a cancelled one with tasks
// waiting on them, and a cycle:
//   build(done) -> test(ready) -> deploy(planned)
//   flaky(failed) -> release(planned) -> announce(planned)
//   lint(cancelled) -> fmt(planned)
//   cyc1 <-> cyc2, both planned
struct GraphRun {
  TempDir dir;
  std::string db = dir / "coord.db";
  Edges edges = {{"build", "test"},      {"test", "deploy"}, {"flaky", "release"}, {"release", "announce"},
                 {"lint", "fmt"},        {"cyc2", "cyc1"},   {"cyc1", "cyc2"}};
  std::map<std::string, std::string> stuck = {
      {"release", "waits on failed task flaky"},
      {"announce", "waits on stuck task release"},
      {"fmt", "waits on cancelled task lint"},
      {"cyc1", "on a dependency cycle: cyc1 -> cyc2 -> cyc1"},
      {"cyc2", "on a dependency cycle: cyc2 -> cyc1 -> cyc2"},
  };

  void Finish(const std::string& task, const std::string& how) {
    auto d = Vantry(db, {"dispatch", "--run", "r", "--task", task, "--json"});
    ASSERT_EQ(d.exit_code, 0) << d.out;
    std::string thread = d.Json()["data"]["attempt"]["thread_id"];
    ASSERT_EQ(Inbox(db, {"claim", "--agent", "w", "--thread", thread}).exit_code, 0);
    ASSERT_EQ(Inbox(db, {how, "--agent", "w", "--thread", thread, "--summary", "x"}).exit_code, 0);
  }

  GraphRun() {
    MustVantry(db, {"run", "init", "--run", "r", "--goal", "Ship \"it\" <now>"});
    for (const char* t : {"build", "test", "deploy", "flaky", "release", "announce", "lint", "fmt", "cyc1", "cyc2"})
      MustVantry(db, {"task", "add", "--run", "r", "--task", t, "--title", std::string("Do ") + t, "--default-to", "w"});
    // The last edge would close the cycle, which dep add refuses now: it is
    // written directly, as a database from before that check may hold it.
    for (const auto& [dep, task] : edges) {
      if (dep == "cyc2" && task == "cyc1") continue;
      MustVantry(db, {"dep", "add", "--run", "r", "--task", task, "--depends-on", dep});
    }
    ExecSql("INSERT INTO task_dependencies (run_id, task_id, depends_on_task_id) VALUES ('r', 'cyc1', 'cyc2')");
    Finish("build", "done");
    Finish("flaky", "fail");
    MustVantry(db, {"reconcile", "--run", "r"});
    MustVantry(db, {"cancel", "--run", "r", "--task", "lint"});
    // A title that needs escaping in both formats.
    ExecSql("UPDATE tasks SET title = 'Say \"hi\" \\ <b>#1</b> & go' WHERE task_id = 'deploy'");
  }

  void ExecSql(const std::string& sql) { ShellSql(db, sql); }
};

TEST(VantryGraph, TextTreeShowsStatusesAndWhyTasksAreStuck) {
  GraphRun g;
  auto r = Vantry(g.db, {"graph", "--run", "r"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "run r  failed  Ship \"it\" <now>\n"
            "build  done  Do build\n"
            "└── test  ready  Do test\n"
            "    └── deploy  planned  Say \"hi\" \\ <b>#1</b> & go\n"
            "flaky  failed  Do flaky\n"
            "└── release  planned  Do release  stuck: waits on failed task flaky\n"
            "    └── announce  planned  Do announce  stuck: waits on stuck task release\n"
            "lint  cancelled  Do lint\n"
            "└── fmt  planned  Do fmt  stuck: waits on cancelled task lint\n"
            "cyc1  planned  Do cyc1  stuck: on a dependency cycle: cyc1 -> cyc2 -> cyc1\n"
            "└── cyc2  planned  Do cyc2  stuck: on a dependency cycle: cyc2 -> cyc1 -> cyc2\n"
            "    └── cyc1  (see above)\n");
  // On a terminal the same tree, in colour.
  auto tty = RunInTerminal(kVantry, {"--db", g.db, "graph", "--run", "r"});
  EXPECT_NE(tty.screen.find("\x1b[31mstuck: waits on failed task flaky\x1b[0m"), std::string::npos) << tty.screen;
}

TEST(VantryGraph, MermaidParsesToTheRunsGraph) {
  GraphRun g;
  auto r = Vantry(g.db, {"graph", "--run", "r", "--format", "mermaid"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "flowchart TD");
  // The statements this output uses, by the flowchart grammar: a node with a
  // quoted label (no raw quote inside), an edge, a class definition, a class
  // assignment.
  std::regex node(R"re(    (t\d+)\["([^"]*)"\])re"), edge(R"(    (t\d+) --> (t\d+))"),
      class_def(R"(    classDef ([a-z_]+) [a-z-]+:[^ ]+(,[a-z-]+:[^,]+)*)"), class_use(R"(    class (t\d+) ([a-z_]+))");
  std::map<std::string, std::string> task_of;  // mermaid id -> task id
  std::map<std::string, std::string> label_of;
  std::set<std::string> defined, stuck_ids;
  Edges edges;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, node)) {
      std::string label = m[2];
      task_of[m[1]] = label.substr(0, label.find(':'));
      label_of[label.substr(0, label.find(':'))] = label;
      EXPECT_EQ(label.find_first_of("<>&"), label.find("<br/>")) << label;  // only the line breaks are markup
    } else if (std::regex_match(line, m, edge)) {
      ASSERT_TRUE(task_of.contains(m[1]) && task_of.contains(m[2])) << line;
      edges.insert({task_of[m[1]], task_of[m[2]]});
    } else if (std::regex_match(line, m, class_def)) {
      defined.insert(m[1]);
    } else if (std::regex_match(line, m, class_use)) {
      EXPECT_TRUE(defined.contains(m[2])) << line;
      if (m[2] == "stuck") stuck_ids.insert(task_of[m[1]]);
    } else {
      ADD_FAILURE() << "not a flowchart statement: " << line;
    }
  }
  EXPECT_EQ(edges, g.edges);
  EXPECT_EQ(task_of.size(), 10u);
  std::set<std::string> want_stuck;
  for (const auto& [task, reason] : g.stuck) {
    want_stuck.insert(task);
    EXPECT_NE(MermaidText(label_of[task]).find("stuck: " + reason), std::string::npos) << label_of[task];
  }
  EXPECT_EQ(stuck_ids, want_stuck);
  EXPECT_EQ(label_of["deploy"], "deploy: Say #quot;hi#quot; \\ #lt;b#gt;#35;1#lt;/b#gt; #amp; go<br/>planned");
}

TEST(VantryGraph, DotIsAcceptedByGraphvizAndHasTheRunsGraph) {
  if (RunTool({"sh", "-c", "command -v dot"}).exit_code != 0) GTEST_SKIP() << "graphviz is not installed";
  GraphRun g;
  TempDir out;
  auto r = RunTool({"sh", "-c", "\"$0\" --db \"$1\" graph --run r --format dot > \"$2\"", kVantry, DbLocation(g.db), out / "g.dot"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Graphviz parses it and lays it out; -Tplain lists nodes and edges.
  auto plain = RunTool({"dot", "-Tplain", out / "g.dot"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  std::istringstream in(plain.out);
  Edges edges;
  std::map<std::string, std::string> labels;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(edge (\S+) (\S+) .*)"))) edges.insert({m[1], m[2]});
    // node name x y width height label style shape color fillcolor
    if (std::regex_match(line, m, std::regex(R"(node (\S+) \S+ \S+ \S+ \S+ (".*"|\S+) .*)"))) labels[m[1]] = m[2];
  }
  EXPECT_EQ(edges, g.edges);
  EXPECT_EQ(labels.size(), 10u);
  for (const auto& [task, reason] : g.stuck) EXPECT_NE(labels[task].find("stuck: " + reason), std::string::npos) << labels[task];
  EXPECT_NE(labels["deploy"].find("Say \\\"hi\\\" \\\\ <b>#1</b> & go"), std::string::npos) << labels["deploy"];
  auto svg = RunTool({"dot", "-Tsvg", out / "g.dot"});
  EXPECT_EQ(svg.exit_code, 0);
  EXPECT_NE(svg.out.find("<svg"), std::string::npos);
}

TEST(VantryGraph, JsonAndErrors) {
  GraphRun g;
  auto r = Vantry(g.db, {"graph", "--run", "r", "--json"});
  ASSERT_EQ(r.exit_code, 0);
  auto data = r.Json()["data"];
  EXPECT_EQ(data["run"]["run_id"], "r");
  std::map<std::string, std::string> stuck;
  for (const auto& t : data["tasks"]) {
    EXPECT_EQ(t["stuck"], t.contains("stuck_reason"));
    if (t["stuck"]) stuck[t["task_id"]] = t["stuck_reason"];
  }
  EXPECT_EQ(stuck, g.stuck);
  EXPECT_EQ(data["tasks"][1]["depends_on"], nlohmann::json::array({"build"}));

  auto bad = Vantry(g.db, {"graph", "--run", "r", "--format", "svg"});
  EXPECT_EQ(bad.exit_code, 30);
  EXPECT_EQ(bad.err, "invalid input: unknown --format value \"svg\"; use one of text, mermaid, dot\n");
  auto missing = Vantry(g.db, {"graph", "--run", "nope"});
  EXPECT_EQ(missing.exit_code, 40);
  EXPECT_EQ(missing.err, "run not found: nope\n");
  RunFixture empty;
  EXPECT_EQ(Vantry(empty.db, {"graph", "--run", "r"}).out, "run r  active  g\nno tasks\n");
}

}  // namespace
}  // namespace e2e
