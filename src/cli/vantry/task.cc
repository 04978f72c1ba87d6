/*
 * Builds the "task" command group, which adds a task to a run and changes one that exists. Both
 * actions copy flags into an input struct, make a single store call and print the task that the
 * store returns. They differ in how they treat a flag left out: add passes on its default or an
 * empty value, while set passes an empty optional, so that the store can tell "leave it" from
 * "make it blank".
 */
#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"
#include "store/vocabulary.h"
#include "workspace/code_work.h"

namespace cli::vantry {

namespace {

std::unique_ptr<Command> NewTaskAddCommand() {
  auto cmd = std::make_unique<Command>("add", "Add a task to a run");
  cmd->lost_connection = LostConnection::RunAgain;
  // The run, task and title are required; everything else has a default or may stay empty.
  cmd->Required("run", "Run ID")
      .Required("task", "Task ID")
      .Required("title", "Task title")
      .Text("summary", "Task summary")
      .String("default-to", "Default worker agent")
      .Text("acceptance-json", "Acceptance criteria JSON")
      .String("priority", "Task priority", "normal")
      .Choices("priority", store::kPriorities, ChoiceRule::Offered, std::string(store::kPriorityRefusal))
      .String("code-work", "Whether its dispatches get a worktree: auto (the run's setting), always or never; " +
                               workspace::CodeWorkRuleText(),
              "auto")
      .Choices("code-work", store::kCodeWorkSettings, ChoiceRule::One, std::string(store::kCodeWorkRefusal))
      .String("depends-on",
              "Comma-separated IDs of tasks this one depends on, recorded with it (the task stays planned until "
              "they are done; an unknown ID refuses the whole add)")
      .StringArray("paths",
                   "A path the task changes, as a git pathspec glob from the repository's top (src/auth/**, "
                   "docs/*.md); may be repeated. A code task is not dispatched with --ready while a task whose "
                   "paths overlap is at work or its result has not landed. Default: the run's --paths")
      .StringArray("verify",
                   "Command that must pass (sh -c, in the landing worktree, on the merged tree) for the task's "
                   "result to land; may be repeated (default: the run's --verify commands)",
                   TextShape::FreeText)
      .Examples(
          "vantry task add --run R1 --task draft --title \"Draft the notes\" --default-to writer\n"
          "# acceptance criteria travel to the worker in the dispatch payload\n"
          "vantry task add --run R1 --task review --title \"Review the notes\" --default-to reviewer \\\n"
          "  --priority high --acceptance-json '[\"links work\",\"no typos\"]'\n"
          "# a task that says which files it changes: never run against another that changes them\n"
          "vantry task add --run R1 --task auth --title \"Rework login\" --default-to backend --paths 'src/auth/**'");
  // Pairs with the third argument of EmitCreated below, which supplies the id to print.
  cmd->Quiet("Print only the task id");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    store::AddTaskInput in;
    in.run_id = inv.String("run");
    in.task_id = inv.String("task");
    in.title = inv.String("title");
    in.summary = inv.String("summary");
    in.default_to = inv.String("default-to");
    in.acceptance_json = inv.String("acceptance-json");
    in.priority = inv.String("priority");
    // The value "draft,api" becomes two ids. They go along in the same AddTask call, so an unknown
    // one can refuse the whole add instead of leaving a task without its dependencies.
    in.depends_on = SplitCommaList(inv.String("depends-on"));
    // An empty list means the flag was not given, and the run's own paths then apply; the same
    // goes for the verify commands on the next line.
    in.paths = inv.Strings("paths");
    in.verify = inv.Strings("verify");
    // Left out, this is "auto", which defers to the run's setting and does not override it.
    in.code_work = inv.String("code-work");
    TRY_ASSIGN(auto task, vs.AddTask(in));
    protocol::Data data;
    data.SetJson("task", protocol::ToJson(task));
    // The ids printed are those of the stored task, not the flag values as typed.
    return inv.EmitCreated(data, "added task " + task.task_id + " to run " + task.run_id + "\n", task.task_id);
  };
  return cmd;
}

std::unique_ptr<Command> NewTaskSetCommand() {
  // The worker can be changed even after a dispatch, but that affects the next attempt, not the
  // one under way; the other fields are for tasks not yet dispatched.
  auto cmd = std::make_unique<Command>(
      "set", "Change a task that has not been dispatched yet, or the worker of its next attempt");
  cmd->lost_connection = LostConnection::RunAgain;  // one transaction; setting a field again changes nothing
  cmd->Required("run", "Run ID")
      .Required("task", "Task ID")
      .String("title", "New title")
      .Text("summary", "New summary")
      .Text("body", "New summary (the same as --summary)")
      .String("default-to", "New default agent: the worker of the task's next attempt")
      .String("priority", "New priority: low, normal or high")
      .Choices("priority", store::kPriorities, ChoiceRule::Offered, std::string(store::kPriorityRefusal))
      .String("code-work", "New code-work setting: auto, always or never")
      .Choices("code-work", store::kCodeWorkSettings, ChoiceRule::Offered, std::string(store::kCodeWorkRefusal))
      .Examples(
          "# a worker died: the next attempts of its tasks go to another one\n"
          "vantry task set --run R1 --task api --default-to backend-2\n"
          "vantry rescue --run R1 --task api --to backend-2");
  cmd->action = [](Invocation& inv) -> Status {
    // Both flags fill the same field, so giving both is refused, rather than one silently winning
    // over the other.
    if (inv.Changed("summary") && inv.Changed("body"))
      return Fail(InvalidInputError("give --summary or --body, not both"));
    store::SetTaskInput in;
    in.run_id = inv.String("run");
    in.task_id = inv.String("task");
    // Turns a flag into an optional: left out gives nullopt, while --title "" gives an optional
    // that holds an empty string. Reading the flag directly would lose that difference and could
    // blank fields the user never mentioned.
    auto given = [&](const char* flag) {
      return inv.Changed(flag) ? std::optional<std::string>(inv.String(flag)) : std::nullopt;
    };
    in.title = given("title");
    // When neither flag is given, the second branch yields nullopt and the summary is left alone.
    in.summary = inv.Changed("body") ? given("body") : given("summary");
    in.default_to = given("default-to");
    in.priority = given("priority");
    in.code_work = given("code-work");
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    // All the changes go in one call. For --default-to backend-2 alone, only default_to holds a
    // value and the other four optionals are empty.
    TRY_ASSIGN(auto task, vs.SetTask(in));
    protocol::Data data;
    data.SetJson("task", protocol::ToJson(task));
    // Unlike add, this creates nothing, so it uses plain Emit and offers no --quiet form.
    return inv.Emit(data, "changed task " + task.task_id + " of run " + task.run_id + "\n");
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewTaskCommand() {
  auto cmd = std::make_unique<Command>("task", "Task management commands");
  cmd->Add(NewTaskAddCommand());
  cmd->Add(NewTaskSetCommand());
  return cmd;
}

}  // namespace cli::vantry
