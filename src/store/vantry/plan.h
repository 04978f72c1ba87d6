// A plan file: a run's tasks and their dependencies as one JSON document,
// added by `vantry run init --plan FILE` in one transaction and written back
// by `vantry run export`:
//
//   {"tasks": [
//     {"id": "api", "title": "Add the endpoint", "role": "backend", "priority": "high",
//      "body": "...", "depends_on": ["schema"], "code_work": "always",
//      "verify": ["make test"], "paths": ["src/api/**"], "acceptance": ["tests pass"]}
//   ]}
//
// Only "id" and "title" are required. A plan is checked whole before anything
// is written: a field of the wrong type or an unknown one, a duplicate id, a
// dependency on a task that is not in the plan and a dependency cycle are
// each refused, naming the line of the task in the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/vantry/vantry_store.h"

namespace store {

struct PlanTask {
  int line = 0;  // where the task's object starts in the file, from 1
  std::string id, title, body, role, priority, code_work;
  std::string acceptance_json;  // raw JSON, empty when not given
  std::vector<std::string> depends_on, verify, paths;
};

struct Plan {
  std::vector<PlanTask> tasks;  // in file order
};

// Parses and checks a plan; failures are InvalidInput "plan line N: ...".
Result<Plan> ParsePlan(std::string_view text);

// The plan's tasks as the run's tasks are added.
std::vector<AddTaskInput> PlanTaskInputs(const Plan& plan);

// The plan as `vantry run export` writes it: two-space indented JSON, tasks
// in the order given, fields that hold their default left out.
std::string WritePlan(const Plan& plan);

}  // namespace store
