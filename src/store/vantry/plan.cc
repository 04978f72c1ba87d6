/*
 * Turns plan text into checked tasks, writes tasks back as JSON, and builds the same structure
 * from a stored run. ParsePlan parses the text into a JSON tree and then scans the raw text again
 * for line numbers, because the tree keeps no positions. Each task is first checked alone;
 * dependencies are checked once all tasks are read, and the cycle search relies on that order. The
 * first problem ends the parse, so a caller gets a whole plan or one error.
 */
#include "store/vantry/plan.h"

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "store/vantry/path_scope.h"
#include "store/vantry/records.h"
#include "store/vantry/scopes.h"
#include "store/vantry/task_inputs.h"
#include "store/vocabulary.h"

namespace store {
namespace {

using Json = nlohmann::json;

// ReadTask refuses a key that is not listed here, and FieldList prints the list in this order in
// that refusal. A new field must be added here as well as read in ReadTask and written in
// WritePlan.
const std::vector<std::string> kTaskFields = {"id",        "title",  "body",  "role",      "priority",
                                              "depends_on", "code_work", "verify", "paths", "acceptance"};

std::string FieldList() {
  std::string out;
  for (const auto& f : kTaskFields) out += (out.empty() ? "" : ", ") + f;
  return out;
}

// Where each element of the top-level "tasks" array starts, in bytes. The
// text is valid JSON (it parsed), so a scan that follows strings and depth
// is enough.
std::vector<size_t> TaskOffsets(std::string_view text) {
  std::vector<size_t> out;
  // Depth counts the open brackets: 1 is inside the root object, 2 directly inside the "tasks"
  // array, 3 and more inside a task. want_element is set by the opening "[" and by each comma at
  // depth 2, and the first token after it is recorded as the element's start.
  int depth = 0;
  bool in_tasks = false, seen_tasks = false, want_element = false;
  std::string_view last_key;
  auto element_starts = [&](size_t at) {
    if (in_tasks && depth == 2 && want_element) {
      out.push_back(at);
      want_element = false;
    }
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      // A backslash skips the character after it too, so an escaped quote does not end the string,
      // and brackets or commas inside strings never reach the depth count.
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      element_starts(i);
      // At depth 1 a string may be a key or a value; only one followed by a colon is remembered as
      // the key.
      if (depth == 1) {
        size_t k = end + 1;
        while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
        if (k < text.size() && text[k] == ':') last_key = text.substr(i + 1, end - i - 1);
      }
      i = end + 1;
    } else if (c == '{' || c == '[') {
      // This runs before the depth goes up, so a task's own "{" is still seen at depth 2.
      element_starts(i);
      ++depth;
      // The depth is already raised here, so 2 means an array that sits directly in the root
      // object.
      if (c == '[' && depth == 2 && last_key == "tasks" && !seen_tasks) in_tasks = seen_tasks = want_element = true;
      ++i;
    } else if (c == '}' || c == ']') {
      if (in_tasks && depth == 2) in_tasks = false;
      --depth;
      ++i;
    } else if (c == ',') {
      if (in_tasks && depth == 2) want_element = true;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c)) || c == ':') {
      ++i;
    } else {
      // A number or a literal arrives one character at a time; the first clears want_element, so
      // 123 is recorded once.
      element_starts(i);
      ++i;
    }
  }
  return out;
}

int LineAt(std::string_view text, size_t offset) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(offset), '\n'));
}

Error PlanError(int line, const std::string& text) {
  return InvalidInputError("plan line " + std::to_string(line) + ": " + text);
}

// A string field: one line unless `shape` says free text; "" when missing.
Result<std::string> StringField(const Json& task, const char* key, int line, TextShape shape = TextShape::OneLine) {
  auto it = task.find(key);
  if (it == task.end()) return std::string();
  if (!it->is_string()) return Fail(PlanError(line, std::string(key) + " must be a string"));
  std::string value = it->get<std::string>();
  // TextProblem returns the words that describe the fault, and an empty string when the value is
  // acceptable.
  if (auto problem = TextProblem(value, shape); !problem.empty())
    return Fail(PlanError(line, std::string(key) + " is " + problem));
  return value;
}

// A list of strings; a single string counts as a list of one.
Result<std::vector<std::string>> StringList(const Json& task, const char* key, int line,
                                            TextShape shape = TextShape::OneLine) {
  std::vector<std::string> out;
  auto it = task.find(key);
  if (it == task.end()) return out;
  // Wrapping the single string lets the checks below treat both forms alike: "make test" becomes
  // ["make test"].
  const Json items = it->is_string() ? Json::array({*it}) : *it;
  if (!items.is_array()) return Fail(PlanError(line, std::string(key) + " must be a list of strings"));
  for (const auto& item : items) {
    if (!item.is_string()) return Fail(PlanError(line, std::string(key) + " must be a list of strings"));
    std::string value = item.get<std::string>();
    // An empty entry is refused here, whereas StringField lets an empty value through as if the
    // field were missing.
    if (IsBlank(value)) return Fail(PlanError(line, std::string(key) + " holds an empty entry"));
    if (auto problem = TextProblem(value, shape); !problem.empty())
      return Fail(PlanError(line, std::string(key) + " entry is " + problem));
    out.push_back(std::move(value));
  }
  return out;
}

Result<PlanTask> ReadTask(const Json& task, int line) {
  if (!task.is_object()) return Fail(PlanError(line, "a task must be an object with an id and a title"));
  // Unknown keys are checked before any field is read, so a misspelt field is reported by its name
  // and not as a missing id or title.
  for (const auto& [key, value] : task.items()) {
    if (!IsOneOf(kTaskFields, key))
      return Fail(PlanError(line, "unknown field " + Quote(key) + " (a task takes " + FieldList() + ")"));
  }
  PlanTask t;
  t.line = line;
  TRY_ASSIGN(t.id, StringField(task, "id", line));
  if (IsBlank(t.id)) return Fail(PlanError(line, "a task needs an id"));
  TRY_ASSIGN(t.title, StringField(task, "title", line));
  if (IsBlank(t.title)) return Fail(PlanError(line, "task " + t.id + " needs a title"));
  TRY_ASSIGN(t.body, StringField(task, "body", line, TextShape::FreeText));
  TRY_ASSIGN(t.role, StringField(task, "role", line));
  TRY_ASSIGN(auto priority, StringField(task, "priority", line));
  // A missing priority arrives here as "", and what the task stores is the normalised value, not
  // the text given.
  auto normal = NormalizePriority(priority);
  if (!normal) return Fail(PlanError(line, std::string(kPriorityRefusal)));
  t.priority = *normal;
  TRY_ASSIGN(t.code_work, StringField(task, "code_work", line));
  // An empty value stays empty and is not replaced by "auto"; WritePlan leaves out both.
  if (!t.code_work.empty() && t.code_work != "auto" && t.code_work != "always" && t.code_work != "never")
    return Fail(PlanError(line, "code_work must be auto, always or never"));
  TRY_ASSIGN(t.depends_on, StringList(task, "depends_on", line));
  TRY_ASSIGN(t.verify, StringList(task, "verify", line, TextShape::FreeText));
  TRY_ASSIGN(auto paths, StringList(task, "paths", line));
  for (const auto& g : paths) {
    auto glob = NormalizePathGlob(g);
    if (!glob) return Fail(PlanError(line, glob.error().shown.empty() ? glob.error().message : glob.error().shown));
    // Duplicates are compared after normalising, so "./db//" and "db" end up as one path, at the
    // place of the first.
    if (std::find(t.paths.begin(), t.paths.end(), *glob) == t.paths.end()) t.paths.push_back(*glob);
  }
  // Kept as compact JSON text and not as a list, so ["tests pass"] is stored in just that form; a
  // missing field leaves the string empty.
  if (auto it = task.find("acceptance"); it != task.end()) t.acceptance_json = it->dump();
  return t;
}

// The first dependency cycle among the plan's tasks, as "a -> b -> a", with
// the task it starts from; empty when there is none.
std::pair<std::string, const PlanTask*> FindCycle(const Plan& plan) {
  // The pointers refer into plan.tasks, so the plan must stay unchanged during the search.
  std::map<std::string, const PlanTask*> by_id;
  for (const auto& t : plan.tasks) by_id[t.id] = &t;
  // New has to stay the first value: mark[...] creates missing entries as zero, which is how an
  // unvisited task reads as New.
  enum class Mark { New, Open, Done };
  std::map<std::string, Mark> mark;
  std::vector<std::string> path;
  // A depth-first walk along the dependencies. Open tasks are those on the current path, so
  // meeting one again closes a cycle. A Done task is passed over, which keeps two tasks sharing a
  // dependency from counting as a cycle.
  std::function<std::string(const PlanTask&)> visit = [&](const PlanTask& t) -> std::string {
    mark[t.id] = Mark::Open;
    path.push_back(t.id);
    for (const auto& dep : t.depends_on) {
      if (mark[dep] == Mark::Open) {
        std::string text;
        // Starts at the repeated task and not at the start of the path: with the path x, a, b and
        // the dependency a, the text is "a -> b -> a".
        for (auto it = std::find(path.begin(), path.end(), dep); it != path.end(); ++it) text += *it + " -> ";
        return text + dep;
      }
      if (mark[dep] == Mark::New) {
        // The at() throws for an unknown id, so ParsePlan must have refused dependencies outside
        // the plan before this runs.
        if (auto found = visit(*by_id.at(dep)); !found.empty()) return found;
      }
    }
    path.pop_back();
    mark[t.id] = Mark::Done;
    return "";
  };
  for (const auto& t : plan.tasks) {
    if (mark[t.id] != Mark::New) continue;
    if (auto cycle = visit(t); !cycle.empty()) return {cycle, &t};
  }
  return {"", nullptr};
}

}  // namespace

Result<Plan> ParsePlan(std::string_view text) {
  Json root;
  try {
    root = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // nlohmann counts the byte at which it stopped.
    const size_t at = std::min(static_cast<size_t>(e.byte > 0 ? e.byte - 1 : 0), text.size());
    return Fail(PlanError(LineAt(text, at), "not valid JSON"));
  }
  if (!root.is_object() || !root.contains("tasks"))
    return Fail(PlanError(1, "a plan is a JSON object with a \"tasks\" list"));
  for (const auto& [key, value] : root.items())
    if (key != "tasks") return Fail(PlanError(1, "unknown field " + Quote(key) + " (a plan has \"tasks\")"));
  const Json& tasks = root["tasks"];
  if (!tasks.is_array()) return Fail(PlanError(1, "\"tasks\" must be a list"));
  if (tasks.empty()) return Fail(PlanError(1, "the plan has no tasks"));
  const auto offsets = TaskOffsets(text);

  Plan plan;
  // Serves twice: it finds repeated ids with the line of the first one, and later tells which ids
  // a dependency may name.
  std::map<std::string, int> first_line;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const int line = i < offsets.size() ? LineAt(text, offsets[i]) : 1;
    TRY_ASSIGN(auto task, ReadTask(tasks[i], line));
    if (auto [it, fresh] = first_line.emplace(task.id, line); !fresh)
      return Fail(PlanError(line, "task id " + task.id + " is given twice (first on line " +
                                      std::to_string(it->second) + ")"));
    plan.tasks.push_back(std::move(task));
  }
  // A second pass is needed because a task may depend on one that comes later in the list.
  for (auto& t : plan.tasks) {
    std::vector<std::string> deps;
    for (const auto& dep : t.depends_on) {
      if (!first_line.contains(dep))
        return Fail(PlanError(t.line, "task " + t.id + " depends on " + dep + ", which is not in the plan"));
      // Repeated dependencies are dropped and the first order is kept, so ["schema", "schema"]
      // becomes ["schema"].
      if (std::find(deps.begin(), deps.end(), dep) == deps.end()) deps.push_back(dep);
    }
    t.depends_on = std::move(deps);
  }
  if (auto [cycle, from] = FindCycle(plan); from)
    return Fail(PlanError(from->line, "the dependencies close the cycle " + cycle));
  return plan;
}

std::string WritePlan(const Plan& plan) {
  // ordered_json keeps keys in the order they are set, where plain json would sort them, so "id"
  // and "title" come first in each task.
  nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
  for (const auto& t : plan.tasks) {
    nlohmann::ordered_json task;
    task["id"] = t.id;
    task["title"] = t.title;
    if (!t.body.empty()) task["body"] = t.body;
    if (!t.role.empty()) task["role"] = t.role;
    if (!t.priority.empty() && t.priority != "normal") task["priority"] = t.priority;
    if (!t.depends_on.empty()) task["depends_on"] = t.depends_on;
    if (!t.code_work.empty() && t.code_work != "auto") task["code_work"] = t.code_work;
    if (!t.verify.empty()) task["verify"] = t.verify;
    if (!t.paths.empty()) task["paths"] = t.paths;
    if (!t.acceptance_json.empty() && t.acceptance_json != "[]")
      task["acceptance"] = nlohmann::ordered_json::parse(t.acceptance_json, nullptr, false);
    tasks.push_back(std::move(task));
  }
  nlohmann::ordered_json root;
  root["tasks"] = std::move(tasks);
  return root.dump(2) + "\n";
}

// The names differ on the two sides: a plan's body becomes the summary, and its role becomes
// default_to.
std::vector<AddTaskInput> PlanTaskInputs(const Plan& plan) {
  std::vector<AddTaskInput> out;
  for (const auto& t : plan.tasks) {
    AddTaskInput in;
    in.task_id = t.id;
    in.title = t.title;
    in.summary = t.body;
    in.default_to = t.role;
    in.priority = t.priority;
    in.acceptance_json = t.acceptance_json;
    in.depends_on = t.depends_on;
    in.paths = t.paths;
    in.verify = t.verify;
    in.code_work = t.code_work;
    out.push_back(std::move(in));
  }
  return out;
}

Result<Plan> VantryStore::ExportPlan(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  // One transaction spans all the reads, so tasks, paths and dependencies describe the same state
  // of the run.
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin export plan transaction");
  // The row itself is not used; the call makes an unknown run an error instead of an empty plan.
  TRY(SelectRun(db_, run_id));
  TRY_ASSIGN(auto tasks, ListTasksForRun(db_, run_id));
  TRY_ASSIGN(auto paths, ReadRunTaskPaths(db_, run_id));
  TRY_ASSIGN(auto stmt,
             db_.Query("SELECT task_id, depends_on_task_id FROM task_dependencies WHERE run_id = ?"
                       " ORDER BY task_id, depends_on_task_id",
                       run_id),
             "query dependencies");
  std::map<std::string, std::vector<std::string>> deps;
  TRY(stmt.ForEach([&](db::Row& r) {
    // The row hands out its columns in SELECT order, so the task id must be read before the id it
    // depends on.
    std::string task = r.Text();
    deps[std::move(task)].push_back(r.Text());
  }),
      "query dependencies");
  TRY(tx.Commit(), "commit export plan transaction");
  Plan plan;
  for (const auto& task : tasks) {
    PlanTask t;
    t.id = task.task_id;
    t.title = task.title;
    t.body = task.summary;
    t.role = task.default_to;
    t.priority = task.priority;
    t.acceptance_json = task.acceptance_json;
    t.code_work = task.code_work;
    // A task without dependencies has no entry in the map and keeps its empty list.
    if (auto it = deps.find(task.task_id); it != deps.end()) t.depends_on = it->second;
    if (auto it = paths.find(task.task_id); it != paths.end()) t.paths = it->second;
    plan.tasks.push_back(std::move(t));
  }
  return plan;
}

}  // namespace store
