/*
 * Builds the run and its tasks as finished JSON texts and stores each under its key; the tasks are
 * written by hand because each object joins a task's record with facts about its place in the
 * graph.
 */
#include "report/graph_data.h"

#include "protocol/to_json.h"

namespace report {

protocol::Data GraphData(const store::RunGraph& graph) {
  protocol::Data data;
  data.SetJson("run", protocol::ToJson(graph.run));
  protocol::JsonWriter w;
  w.BeginArray();
  for (const auto& node : graph.tasks) {
    w.BeginObject();
    w.Key("task_id").String(node.task.task_id);
    w.Key("title").String(node.task.title);
    w.Key("status").String(node.task.status);
    w.Key("depends_on").BeginArray();
    for (const auto& d : node.depends_on) w.String(d);
    w.EndArray();
    // Derived from the reason, so "stuck_reason" is present exactly when "stuck" is true.
    w.Key("stuck").Bool(!node.stuck_reason.empty());
    w.Key("no_result").Bool(node.no_result);
    if (!node.land_state.empty()) w.Key("land_state").String(node.land_state);
    if (!node.stuck_reason.empty()) w.Key("stuck_reason").String(node.stuck_reason);
    w.EndObject();
  }
  w.EndArray();
  data.SetJson("tasks", w.Take());
  return data;
}

}  // namespace report
