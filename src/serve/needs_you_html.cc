/*
 * Turns the entries that wait for a person into one HTML section, returned as a string for the
 * caller to place in its page. NeedsYouHtml walks the entries in the order given and calls
 * AnswerForm for a question when answers are allowed. The script and style in people_assets.cc
 * look up the class names and data attributes written here, so a rename has to be made on both
 * sides. Text from an entry goes through the html helpers before it joins the markup.
 */
#include "serve/needs_you_html.h"

#include "report/needs_you.h"
#include "serve/html.h"
#include "serve/pages.h"

namespace serve {
namespace {

// The script builds the POST path from data-run and data-task, keeps the typed draft under
// data-key, and reads the fields by their names, body and token. It writes the outcome into the
// empty answer-result paragraph.
std::string AnswerForm(const store::NeedsYouEntry& e) {
  // Sent by the page's script with the token in a header (no cookie is
  // good for this route), so the form itself posts nowhere.
  return "<form class=\"answer\" data-run=\"" + html::Text(e.run_id) + "\" data-task=\"" + html::Text(e.task_id) +
         "\" data-key=\"" + html::Text(e.key) +
         "\"><textarea name=\"body\" rows=\"2\" required placeholder=\"your answer\"></textarea>"
         "<input type=\"password\" name=\"token\" autocomplete=\"off\" placeholder=\"board token\" required>"
         "<button type=\"submit\">Answer</button><p class=\"answer-result\" role=\"status\"></p></form>";
}

}  // namespace

std::string NeedsYouHtml(const std::vector<store::NeedsYouEntry>& entries, const Time& now, AnswerForms forms,
                         RunColumn run_column) {
  std::string out = "<section class=\"needs-you\" id=\"needs-you\"><h2>Needs you <span class=\"count\">" +
                    std::to_string(entries.size()) + "</span></h2>\n";
  // The heading with its count of 0 is already in `out`, so an empty list still gives a complete
  // section with the same id.
  if (entries.empty()) return out + "<p class=\"empty\">Nothing waits for you.</p></section>\n";
  out += "<ol>\n";
  for (const auto& e : entries) {
    const std::string command = report::NeedsYouCommand(e);
    out += "<li class=\"need kind-" + html::Text(e.kind) + "\" data-kind=\"" + html::Text(e.kind) + "\" data-run=\"" +
           html::Text(e.run_id) + "\" data-task=\"" + html::Text(e.task_id) + "\"><div class=\"head\"><span class=\"kind\">" +
           html::Text(report::NeedsYouLabel(e)) + "</span> ";
    if (run_column == RunColumn::Shown) out += html::Link("/runs/", e.run_id, e.run_id, "run") + " / ";
    out += html::Link("/runs/" + html::Segment(e.run_id) + "#task-", e.task_id, e.task_id, "task") + " <span class=\"title\">" +
           html::Text(e.title) + "</span>";
    if (!e.who.empty()) out += " <span class=\"who\">" + html::Text(e.who) + "</span>";
    out += " <span class=\"waiting\">waiting " + TimeHtml(e.since, now) + "</span>";
    // The pid is added only above 0: host "h1" with pid 0 reads "on h1", with pid 42 "on h1 pid
    // 42". Without a host the pid is not shown either.
    if (!e.runner_host.empty())
      out += " <span class=\"runner\">on " + html::Text(e.runner_host) +
             (e.runner_pid > 0 ? " pid " + std::to_string(e.runner_pid) : std::string()) + "</span>";
    out += "</div><p class=\"text\">" + html::Text(e.text) + "</p>";
    if (!e.detail.empty()) out += "<pre class=\"detail\">" + html::Text(e.detail) + "</pre>";
    // The command is written twice, once to be read and once in data-copy, which is where the copy
    // button's handler takes it from.
    out += "<div class=\"command\"><code>" + html::Text(command) + "</code><button type=\"button\" class=\"copy\" data-copy=\"" +
           html::Text(command) + "\">copy</button></div>";
    // Both conditions must hold. AddRoutes asks for forms only when it also registers the answer
    // route, so a form has somewhere to post.
    if (forms == AnswerForms::Shown && e.kind == store::kNeedsQuestion) out += AnswerForm(e);
    out += "</li>\n";
  }
  return out + "</ol></section>\n";
}

}  // namespace serve
