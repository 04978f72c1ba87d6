/*
 * Turns an entry that waits for a person into a shell command, a heading word and a JSON object,
 * and builds links to run pages. The command and the label each pick their text by the entry's
 * kind, with stalled work as the fallback. NeedsYouJson combines the command, the link and the
 * entry's own fields.
 */
#include "report/needs_you.h"

#include "base/strings.h"
#include "protocol/json_writer.h"
#include "report/relative_time.h"
#include "report/url_segment.h"
#include "store/vantry/notify.h"

namespace report {
namespace {

// Starts with a space so that it can follow a verb directly.
std::string RunTask(const store::NeedsYouEntry& e) {
  return " --run " + ShellQuote(e.run_id) + " --task " + ShellQuote(e.task_id);
}

}  // namespace

// A kind that matches none of the tests gets the rescue command. The "done" command names the run
// alone, and ANSWER is a placeholder for the person to replace.
std::string NeedsYouCommand(const store::NeedsYouEntry& e) {
  if (e.kind == store::kNeedsQuestion) return "vantry answer" + RunTask(e) + " --body 'ANSWER'";
  if (e.kind == store::kNeedsFailed) return "vantry retry" + RunTask(e);
  if (e.kind == store::kNeedsLandFailed) return "vantry land" + RunTask(e) + " --on-failure retry";
  if (e.kind == store::kNotifyDone) return "vantry status --run " + ShellQuote(e.run_id);
  return "vantry rescue" + RunTask(e);
}

std::string NeedsYouLabel(const store::NeedsYouEntry& e) {
  if (e.kind == store::kNeedsQuestion) return "asks";
  if (e.kind == store::kNeedsFailed) return "failed";
  if (e.kind == store::kNeedsLandFailed) return "could not land";
  if (e.kind == store::kNotifyDone) return "done";
  return "stalled";
}

std::string RunPageLink(const std::string& board_url, const std::string& run_id) {
  if (board_url.empty()) return "";
  std::string base = board_url;
  // A board URL with or without its final slash gives the same link.
  if (!base.ends_with('/')) base += '/';
  return base + "runs/" + UrlSegment(run_id);
}

std::string NeedsYouJson(const store::NeedsYouEntry& e, const std::string& board_url, const Time& now) {
  protocol::JsonWriter w;
  w.BeginObject();
  w.Key("kind").String(e.kind);
  w.Key("run").String(e.run_id);
  w.Key("task").String(e.task_id);
  w.Key("text").String(e.text);
  w.Key("command").String(NeedsYouCommand(e));
  // The "#" is added after both ids are escaped, so run "r/1" and task "a#b" end the link in
  // "runs/r%2F1#task-a%23b".
  if (!board_url.empty()) w.Key("link").String(RunPageLink(board_url, e.run_id) + "#task-" + UrlSegment(e.task_id));
  w.Key("key").String(e.key);
  w.Key("who").String(e.who);
  w.Key("since").String(FormatTime(e.since));
  w.Key("waiting").String(RelativeTime(e.since, now));
  w.Key("detail").String(e.detail);
  if (!e.runner_host.empty()) w.Key("runner_host").String(e.runner_host);
  // A pid of zero or below counts as unknown and is left out.
  if (e.runner_pid > 0) w.Key("runner_pid").Int(e.runner_pid);
  w.EndObject();
  return w.Take();
}

std::map<std::string, std::vector<store::NeedsYouEntry>> NeedsYouByRun(std::vector<store::NeedsYouEntry> entries) {
  std::map<std::string, std::vector<store::NeedsYouEntry>> out;
  // The run id is looked up before push_back moves the entry's contents away.
  for (auto& e : entries) out[e.run_id].push_back(std::move(e));
  return out;
}

}  // namespace report
