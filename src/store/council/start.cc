// Council start: a new run, its council settings and target, and the three
// reviewer tasks, each dispatched at once to its reviewer agent, all in one
// transaction.
#include "base/json_text.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/council/council_store.h"
#include "store/stored_json.h"
#include "store/vantry/dispatch.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"
#include "store/vocabulary.h"

namespace store {

namespace {

// Turns a start request into a stored council run. The request is trimmed, defaulted and checked
// before the transaction opens, so bad input is refused without touching the database. Then the
// rows go in from general to particular: run, council settings, target, and for each reviewer a
// task, its events, its dispatch and its reviewer row. The builders draw the goal, task body and
// acceptance JSON from the same normalized values, so these agree with the stored settings. The
// council_started event and the aggregate status follow the loop because they need the dispatched
// tasks, and a failed step returns before the commit.
constexpr int kGoalPromptMaxLen = 80;

Error InvalidInput(std::string_view detail) { return KindError(ErrorKind::InvalidInput, detail); }

// Length of the character at s[i]: an invalid byte counts as a character of
// its own, so no input can stall a scan.
size_t CharLen(std::string_view s, size_t i) {
  uint32_t rune = 0;
  size_t len = DecodeRune(s, i, &rune);
  return len == 0 ? 1 : len;
}

// The white space test of TrimSpace, applied to one character.
bool IsSpaceChar(std::string_view ch) { return TrimSpace(ch).empty(); }

// The longest prefix made of whole characters that fits in `limit` bytes.
std::string_view PrefixOfWholeChars(std::string_view s, size_t limit) {
  size_t end = 0;
  while (end < s.size()) {
    size_t len = CharLen(s, end);
    // Stopping before the character that would cross the limit keeps a multi-byte character whole.
    // With limit 4 and the UTF-8 text "aéé" the result is 3 bytes, because the second é would end
    // at byte 5.
    if (end + len > limit) break;
    end += len;
  }
  return s.substr(0, end);
}

// The council_started payload: keys in byte order, reviewers as records in
// their declared member order.
std::string CouncilStartedPayload(const CouncilRun& run, const std::vector<CouncilReviewer>& reviewers) {
  std::string reviewers_json = "[";
  for (size_t i = 0; i < reviewers.size(); ++i) {
    if (i) reviewers_json += ",";
    reviewers_json += "{\"reviewer_role\":" + EncodeJsonString(reviewers[i].reviewer_role) +
                      ",\"task_id\":" + EncodeJsonString(reviewers[i].task_id) +
                      ",\"status\":" + EncodeJsonString(reviewers[i].status) + "}";
  }
  reviewers_json += "]";
  // The text is joined by hand, so nothing sorts the keys: a new one must be typed in at its
  // byte-order place.
  return "{\"mode\":" + EncodeJsonString(run.mode) + ",\"only_unanimous\":" + (run.only_unanimous ? "true" : "false") +
         ",\"output_mode\":" + EncodeJsonString(run.output_mode) + ",\"reviewers\":" + reviewers_json +
         ",\"target_type\":" + EncodeJsonString(run.target_type) + "}";
}

}  // namespace

// Folds each run of white space into one space, then cuts the line to max_len bytes, dots
// included. A max_len below 1 means no limit. With 80, a line of 100 ASCII characters becomes 77
// characters plus "...", while a line of exactly 80 is returned whole.
std::string TruncateSingleLine(std::string_view value, int max_len) {
  std::string_view text = TrimSpace(value);
  std::string line;
  size_t i = 0;
  // A space is only noted here and written when a visible character follows, so "a \n b" gives "a
  // b".
  bool pending_space = false;
  while (i < text.size()) {
    size_t len = CharLen(text, i);
    std::string_view ch = text.substr(i, len);
    i += len;
    if (IsSpaceChar(ch)) {  // "\n" and "\r" included
      pending_space = true;
      continue;
    }
    if (pending_space && !line.empty()) line += ' ';
    pending_space = false;
    line += ch;
  }
  // Testing max_len < 1 first keeps a negative value from reaching the cast, where it would turn
  // into a huge limit. The size compared is in bytes, not characters.
  if (max_len < 1 || line.size() <= static_cast<size_t>(max_len)) return line;
  if (max_len > 3) return std::string(PrefixOfWholeChars(line, static_cast<size_t>(max_len - 3))) + "...";
  // With a limit of 1 to 3 the dots would leave no room for text, so the line is cut without them.
  return std::string(PrefixOfWholeChars(line, static_cast<size_t>(max_len)));
}

// Trims the four ways of naming a target and requires at least one to be non-empty; several may be
// given together. A blank run id is not refused here, so the caller has to check it, as
// StartCouncil does.
Result<CouncilInput> NormalizeCouncilInput(const CouncilStartInput& in) {
  CouncilInput input;
  input.run_id = TrimSpace(in.run_id);
  // The request's target is called prompt from here on, in the council_inputs row and in the
  // acceptance JSON too.
  input.prompt = TrimSpace(in.target);
  input.target_file = TrimSpace(in.target_file);
  input.repo_path = TrimSpace(in.repo_path);
  input.target_task_id = TrimSpace(in.target_task_id);
  if (input.prompt.empty() && input.target_file.empty() && input.repo_path.empty() && input.target_task_id.empty())
    return Fail(InvalidInput("at least one of target, target-file, repo-path, or task-id is required"));
  return input;
}

// Defaults are filled in before the vocabulary checks, so a blank mode becomes "brainstorm" and
// passes, while an unknown word is refused. The checks run in order and the first failure is the
// one reported.
Result<CouncilRun> NormalizeCouncilRun(const CouncilStartInput& in) {
  CouncilRun run;
  run.run_id = TrimSpace(in.run_id);
  run.mode = DefaultString(TrimSpace(in.mode), "brainstorm");
  run.target_type = DefaultString(TrimSpace(in.target_type), "mixed");
  run.output_mode = DefaultString(TrimSpace(in.output_mode), "both");
  run.only_unanimous = in.only_unanimous;
  if (!IsOneOf(kCouncilModes, run.mode)) return Fail(InvalidInput(kCouncilModeRefusal));
  if (!IsOneOf(kCouncilTargetTypes, run.target_type)) return Fail(InvalidInput(kCouncilTargetTypeRefusal));
  if (!IsOneOf(kCouncilOutputModes, run.output_mode)) return Fail(InvalidInput(kCouncilOutputRefusal));
  return run;
}

// The first non-empty field wins, in the order prompt, task id, file, repo. Only the prompt is
// shortened, as it can be long and span lines; its limit does not count the "Council review: " in
// front. The last return is for input that did not pass through NormalizeCouncilInput, which
// refuses four empty fields.
std::string BuildCouncilRunGoal(const CouncilInput& input) {
  if (!input.prompt.empty()) return "Council review: " + TruncateSingleLine(input.prompt, kGoalPromptMaxLen);
  if (!input.target_task_id.empty()) return "Council review for task " + input.target_task_id;
  if (!input.target_file.empty()) return "Council review for " + input.target_file;
  if (!input.repo_path.empty()) return "Council review for repo " + input.repo_path;
  return "Council review";
}

// With the default settings this gives "brainstorm council (mixed)".
std::string BuildCouncilRunSummary(const CouncilRun& run, const CouncilInput&) {
  return run.mode + " council (" + run.target_type + ")";
}

// Builds the machine-readable side of a reviewer task: the settings, the target and the answer
// format sit under "council", beside the mode "analysis". BuildCouncilTaskBody gives the reviewer
// much the same facts as prose, so a new setting usually belongs in both.
std::string BuildCouncilTaskAcceptanceJson(const CouncilRun& run, const CouncilInput& input, std::string_view role) {
  // The values describe what to send and are not data. The member names must match those
  // DecodeFinding reads in the tally, because a member it does not know is ignored without an
  // error.
  JsonMap finding_template;
  finding_template.Set("title", "string")
      .Set("summary", "string")
      .Set("proposal", "string")
      .Set("rationale", "string")
      .Set("confidence", "low|medium|high")
      .SetStrings("tags", {})
      .SetMap("target_refs", JsonMap());
  JsonMap response_format;
  // The tally compares the reviewer_role sent back with the expected role exactly, so the reviewer
  // is given the precise text to repeat.
  response_format.Set("reviewer_role", role);
  // The template is our own constant text, so it always decodes.
  response_format.SetDecoded("findings", "[" + finding_template.Marshal() + "]");

  JsonMap target;
  target.Set("prompt", input.prompt)
      .Set("target_file", input.target_file)
      .Set("repo_path", input.repo_path)
      .Set("task_id", input.target_task_id);
  JsonMap council;
  council.Set("reviewer_role", role)
      .Set("council_mode", run.mode)
      .Set("target_type", run.target_type)
      .Set("output_mode", run.output_mode)
      .SetBool("only_unanimous", run.only_unanimous)
      .SetMap("target", target)
      .SetMap("response_format", response_format);
  JsonMap acceptance;
  acceptance.Set("mode", "analysis").SetMap("council", council);
  return acceptance.Marshal();
}

std::string BuildCouncilTaskBody(const CouncilRun& run, const CouncilInput& input, std::string_view role) {
  std::string body = "Reviewer role: " + std::string(role);
  body += "\nCouncil mode: " + run.mode;
  body += "\nTarget type: " + run.target_type;
  body += "\nAnalyze the target from your assigned reviewer perspective.";
  body +=
      "\nReturn structured findings with title, summary, proposal, rationale, confidence, tags, and optional "
      "target references.";
  auto section = [&](std::string_view label, const std::string& value) {
    // An empty part leaves out its heading as well, so the reviewer sees only the targets that
    // were given.
    if (value.empty()) return;
    body += "\n\n";
    body += label;
    body += "\n" + value;
  };
  section("Prompt:", input.prompt);
  section("Target file:", input.target_file);
  section("Repo path:", input.repo_path);
  section("Related task id:", input.target_task_id);
  return body;
}

Result<CouncilStartResult> CouncilStore::StartCouncil(const CouncilStartInput& in) {
  if (IsBlank(in.run_id)) return Fail(InvalidInput("run id is required"));
  TRY_ASSIGN(auto input, NormalizeCouncilInput(in));
  TRY_ASSIGN(auto run, NormalizeCouncilRun(in));
  // This refers into run and does not copy the id, so run must not be moved until the last use of
  // run_id; the move therefore stands at the end.
  const std::string& run_id = run.run_id;
  // One time is read for the whole start, so the rows and events written here carry the same
  // instant.
  TRY_ASSIGN(Time now, db_.Now());
  std::string at = FormatTime(now);

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin council start transaction");
  // Here RunNotFound is the good outcome. A run that is found means the id is taken, and any other
  // error is passed on so that a failed read is not mistaken for a free id.
  if (auto existing = SelectRun(db_, run_id); existing)
    return Fail(KindError(ErrorKind::InvalidState, "run " + run_id + " already exists"));
  else if (!existing.error().Is(ErrorKind::RunNotFound))
    return Fail(existing.error());

  std::string goal = BuildCouncilRunGoal(input);
  std::string summary = BuildCouncilRunSummary(run, input);
  TRY(db_.Execute(
          "INSERT INTO runs (run_id, goal, summary, status, created_at, updated_at) VALUES (?, ?, ?, 'active', ?, ?)",
          run_id, goal, summary, at, at),
      "insert council run into runs");
  JsonMap initialized;
  initialized.Set("goal", goal).Set("summary", summary);
  TRY(InsertEvent(tx, VantryEvent("run_initialized", run_id, "", summary, initialized.Marshal(), now)));

  TRY(db_.Execute(
          "INSERT INTO council_runs (run_id, mode, target_type, output_mode, only_unanimous, created_at, updated_at)"
          " VALUES (?, ?, ?, ?, ?, ?, ?)",
          run_id, run.mode, run.target_type, run.output_mode, run.only_unanimous ? 1 : 0, at, at),
      "insert council run metadata");
  TRY(db_.Execute(
          "INSERT INTO council_inputs (run_id, prompt, target_file, repo_path, target_task_id, created_at, updated_at)"
          " VALUES (?, ?, ?, ?, ?, ?, ?)",
          run_id, input.prompt, input.target_file, input.repo_path, input.target_task_id, at, at),
      "insert council input metadata");

  CouncilStartResult result;
  WorkspaceFinalizer finalizer;  // no preparer: reviewers get no worktree
  for (int i = 0; i < kCouncilReviewerCount; ++i) {
    const CouncilReviewerRole& role = kCouncilReviewerRoles[static_cast<size_t>(i)];
    Task task;
    task.run_id = run_id;
    // Ids count from CR1 and start again in every run, so a reviewer task is identified by run id
    // and task id together.
    task.task_id = "CR" + std::to_string(i + 1);
    task.title = role.title;
    task.summary = role.summary;
    task.status = "ready";
    task.default_to = role.role;
    task.priority = "normal";
    task.acceptance_json = BuildCouncilTaskAcceptanceJson(run, input, role.role);
    task.created_at = task.updated_at = now;
    // The task row is stored as ready, with no attempt number, before it is handed to dispatch.
    TRY(db_.Execute(
            "INSERT INTO tasks (run_id, task_id, title, summary, status, default_to, priority, acceptance_json, "
            "latest_attempt_no, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)",
            task.run_id, task.task_id, task.title, task.summary, task.status, task.default_to, task.priority,
            task.acceptance_json, at, at),
        "insert council reviewer task");

    JsonMap added;
    added.Set("title", task.title).Set("priority", task.priority);
    TRY(InsertEvent(tx, VantryEvent("task_added", run_id, task.task_id, task.title, added.Marshal(), now)));
    JsonMap ready;
    ready.Set("task_id", task.task_id);
    TRY(InsertEvent(tx, VantryEvent("task_ready", run_id, task.task_id, task.title, ready.Marshal(), now)));

    std::string body = BuildCouncilTaskBody(run, input, role.role);
    // Reviewers get no workspace, so nothing runs outside the transaction.
    TRY_ASSIGN(auto prepared, PrepareDispatch(task, role.role, "", nullptr, finalizer));
    TRY_ASSIGN(auto dispatched, DispatchTaskTx(tx, task, body, prepared, now));

    // The status comes from the task that dispatch returned, as the local task still says "ready".
    // The column is a snapshot: GetCouncilReviewerStatuses reads the current status from the tasks
    // table.
    CouncilReviewer reviewer{std::string(role.role), task.task_id, dispatched.task.status};
    TRY(db_.Execute("INSERT INTO council_reviewers (run_id, reviewer_role, task_id, status) VALUES (?, ?, ?, ?)",
                    run_id, reviewer.reviewer_role, reviewer.task_id, reviewer.status),
        "insert council reviewer row");
    result.reviewers.push_back(std::move(reviewer));
  }

  TRY(InsertEvent(tx, VantryEvent("council_started", run_id, "", "council reviewers dispatched",
                                  CouncilStartedPayload(run, result.reviewers), now)));
  TRY(UpdateRunAggregateStatus(tx, run_id, now));
  TRY(tx.Commit(), "commit council start transaction");
  // The finalizer is told of the commit only once it has succeeded; a failed commit returns on the
  // line before.
  finalizer.Finish(TxOutcome::Committed);
  result.run = std::move(run);
  result.input = std::move(input);
  return result;
}

}  // namespace store
