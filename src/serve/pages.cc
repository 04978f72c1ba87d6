/*
 * Builds whole HTML pages as strings from data that was read beforehand. Each page function
 * assembles a body and hands it to html::Page with a title and a generation; ThreadPageHtml takes
 * its lease line from LeaseHtml, and both pages draw their times with TimeHtml. The caller passes
 * in one `now`, so the times on a page are measured against the same instant. RunsPage and
 * ThreadPageHtml pass the generation on unchanged, while ErrorPage has none to give.
 */
#include "serve/pages.h"

#include "report/relative_time.h"
#include "serve/html.h"
#include "store/vocabulary.h"

namespace serve {

// The stored time is formatted once and used for both the datetime attribute and the tooltip, so
// the two cannot differ; only the visible text depends on `now`.
std::string TimeHtml(const Time& t, const Time& now) {
  const std::string stored = FormatTime(t);
  return "<time datetime=\"" + html::Text(stored) + "\" title=\"" + html::Text(stored) + "\">" +
         html::Text(report::RelativeTime(t, now)) + "</time>";
}

std::string RunsPage(const std::vector<RunSummary>& runs, const Time& now, uint64_t generation) {
  std::string body = "<h1>Runs</h1>\n";
  // Returns before the table is opened, so no header row stands over an empty list.
  if (runs.empty()) return html::Page("vantry board", body + "<p class=\"empty\">No runs yet.</p>", generation);
  body += "<table class=\"runs\"><thead><tr><th>run</th><th>status</th><th>goal</th><th>tasks</th>"
          "<th>last activity</th></tr></thead><tbody>\n";
  for (const auto& r : runs) {
    std::string counts;
    // Walks the vocabulary's list and not the run's own map, so the counts stand in the same order
    // in every row. A status the run has no entry for is skipped, and one in the map that the
    // vocabulary lacks is not shown; if nothing matches, the cell reads "no tasks".
    for (const auto& status : store::kTaskStatuses) {
      auto it = r.task_counts.find(status);
      if (it == r.task_counts.end()) continue;
      counts += "<span class=\"count st-" + status + "\">" + std::to_string(it->second) + " " + status + "</span> ";
    }
    if (counts.empty()) counts = "<span class=\"empty\">no tasks</span>";
    body += "<tr data-run=\"" + html::Text(r.run.run_id) + "\"><td>" + html::Link("/runs/", r.run.run_id, r.run.run_id) +
            "</td><td><span class=\"badge st-" + html::Text(r.run.status) + "\">" + html::Text(r.run.status) +
            "</span></td><td>" + html::Text(r.run.goal) + "</td><td>" + counts + "</td><td>" +
            TimeHtml(r.run.updated_at, now) + "</td></tr>\n";
  }
  return html::Page("vantry board", body + "</tbody></table>\n", generation);
}

namespace {

// A lease ends in exactly one of three ways: released, expired or still to expire. Without a lease
// the thread counts as never claimed. The renewal time appears only along with a runner host,
// because it is nested in that branch.
std::string LeaseHtml(const std::optional<store::ThreadLease>& lease, const Time& now) {
  if (!lease) return "<p class=\"lease\">never claimed</p>";
  std::string out = "<p class=\"lease\">lease of <b>" + html::Text(lease->agent_id) + "</b>, claimed " +
                    TimeHtml(lease->claimed_at, now);
  if (!lease->runner_host.empty()) {
    out += ", run by " + html::Text(lease->runner_host) + " pid " + std::to_string(lease->runner_pid);
    if (lease->renewed_at) out += ", renewed " + TimeHtml(*lease->renewed_at, now);
  }
  // Release is checked before expiry, so a lease that was released and whose expiry has since
  // passed reads "released", not "expired".
  if (lease->released_at) return out + ", released " + TimeHtml(*lease->released_at, now) + "</p>";
  // The comparison is strict: with an expiry of 12:00:00 the lease still reads "expires" at
  // 12:00:00 and "expired" from any later moment. The same test is repeated below to close the
  // span, so the two must change together or the tags no longer match.
  out += lease->expires_at < now ? ", <span class=\"expired\">expired " : ", expires ";
  out += TimeHtml(lease->expires_at, now);
  return out + (lease->expires_at < now ? "</span></p>" : "</p>");
}

}  // namespace

std::string ThreadPageHtml(const ThreadPage& page, const Time& now, uint64_t generation) {
  const auto& t = page.detail.thread;
  std::string body = "<h1>" + html::Text(t.subject) + "</h1>\n<p class=\"meta\"><code>" + html::Text(t.thread_id) +
                     "</code> <span class=\"badge st-" + html::Text(t.status) + "\">" + html::Text(t.status) +
                     "</span> " + html::Text(t.created_by) + " &rarr; " + html::Text(t.assigned_to) + ", priority " +
                     html::Text(t.priority) + ", updated " + TimeHtml(t.updated_at, now);
  if (!t.run_id.empty()) body += ", run " + html::Link("/runs/", t.run_id, t.run_id);
  if (!t.task_id.empty()) body += ", task " + html::Text(t.task_id);
  body += "</p>\n" + LeaseHtml(page.lease, now) + "\n<ol class=\"messages\">\n";
  for (const auto& m : page.detail.messages) {
    // The message id goes through html::Segment here, so a link to this anchor has to encode the
    // id the same way.
    body += "<li class=\"message kind-" + html::Text(m.kind) + "\" id=\"message-" + html::Segment(m.message_id) +
            "\"><div class=\"head\"><span class=\"kind\">" + html::Text(m.kind) + "</span> <b>" +
            html::Text(m.from_agent) + "</b> &rarr; " + html::Text(m.to_agent) + " " + TimeHtml(m.created_at, now) +
            "</div>";
    if (!m.summary.empty()) body += "<p class=\"summary\">" + html::Text(m.summary) + "</p>";
    if (!m.body.empty()) body += "<pre class=\"body\">" + html::Text(m.body) + "</pre>";
    // An empty JSON object counts as no payload. This is a comparison of text, so "{ }" with a
    // space would be shown.
    if (!m.payload_json.empty() && m.payload_json != "{}")
      body += "<pre class=\"payload\">" + html::Text(m.payload_json) + "</pre>";
    if (!m.artifacts.empty()) {
      body += "<ul class=\"artifacts\">";
      for (const auto& a : m.artifacts)
        body += "<li><code>" + html::Text(a.path) + "</code> <span class=\"kind\">" + html::Text(a.kind) + "</span></li>";
      body += "</ul>";
    }
    body += "</li>\n";
  }
  body += "</ol>\n";
  return html::Page("thread " + t.subject, body, generation);
}

std::string ErrorPage(int status, std::string_view message) {
  // No generation is given, since an error page is not drawn from data read at one.
  return html::Page(std::to_string(status),
                    "<h1>" + std::to_string(status) + "</h1><p class=\"error\">" + html::Text(message) + "</p>",
                    std::nullopt);
}

}  // namespace serve
