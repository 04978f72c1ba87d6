#include "serve/routes.h"

#include <charconv>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "protocol/json_writer.h"
#include "report/error_code.h"
#include "report/graph_data.h"
#include "report/run_overview.h"
#include "report/thread_data.h"
#include "serve/answer_route.h"
#include "serve/assets.h"
#include "serve/board_reads.h"
#include "serve/pages.h"
#include "serve/run_page.h"

namespace serve {
namespace {

constexpr int64_t kRunsShown = 200;
// A page with nothing to report still hears from its stream this often, so
// a connection that died is noticed and its thread let go.
constexpr std::chrono::seconds kKeepAliveEvery{15};

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kJson[] = "application/json; charset=utf-8";

void HtmlError(httplib::Response& res, const Error& e) {
  res.status = HttpStatusFor(e);
  res.set_content(ErrorPage(res.status, e.Shown()), kHtml);
}

void JsonError(httplib::Response& res, const Error& e) {
  res.status = HttpStatusFor(e);
  res.set_content(protocol::IndentForOutput(
                      protocol::ErrorJson(report::ClassifyError(e, report::kVantryLeaseConflictCode).code, e.Shown())),
                  kJson);
}

// Runs `answer` with a connection of the pool. A connection that turns out
// broken (the server restarted since it was opened) leaves the pool, and
// the answer, which only reads, is made again on a new one. No connection
// to be had while the feed is reconnecting: the database is unavailable
// for now (503).
using Answer = std::function<Result<std::string>(db::Db&)>;
void Serve(RouteContext& ctx, httplib::Response& res, const char* content_type, const Answer& answer,
           void (*on_error)(httplib::Response&, const Error&)) {
  for (int tries = 1;; ++tries) {
    auto lease = ctx.pool.Acquire();
    if (!lease) {
      on_error(res, lease.error());
      if (ctx.feed.state().reconnecting) {
        res.status = 503;
        res.set_header("Retry-After", "2");
      }
      return;
    }
    auto body = answer(lease->db());
    if (body) return res.set_content(std::move(*body), content_type);
    if (tries == 1 && lease->db().Broken()) continue;
    return on_error(res, body.error());
  }
}

// An id from the path that is no text an id can be (bytes that are not
// UTF-8, a NUL, a control character) names nothing: not found, without
// asking the database, which may refuse such text outright.
Status CheckPathId(const std::string& id) {
  const std::string problem = TextProblem(id, TextShape::OneLine);
  if (problem.empty()) return {};
  return Fail(KindError(ErrorKind::InvalidInput, "the id in the path is " + problem));
}

// A page's generation is taken before its reads, so a commit during them
// still counts as news to the page.
using Render = std::function<Result<std::string>(db::Db&, const std::string& id, uint64_t generation)>;
void Page(httplib::Server& server, const char* pattern, RouteContext& ctx, Render render) {
  server.Get(pattern, [&ctx, render](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches.size() > 1 ? req.matches[1].str() : "";
    const uint64_t generation = ctx.feed.generation();
    Serve(
        ctx, res, kHtml,
        [&](db::Db& db) -> Result<std::string> {
          TRY(CheckPathId(id));
          return render(db, id, generation);
        },
        HtmlError);
  });
}

// The generation a page was drawn at, from ?since=N; none when absent or
// not a number, which the stream answers with a change at once.
std::optional<uint64_t> Since(const httplib::Request& req) {
  if (!req.has_param("since")) return std::nullopt;
  const std::string text = req.get_param_value("since");
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void Api(httplib::Server& server, const char* pattern, RouteContext& ctx,
         std::function<Result<protocol::Data>(db::Db&, const std::string&)> data) {
  server.Get(pattern, [&ctx, data](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    Serve(
        ctx, res, kJson,
        [&](db::Db& db) -> Result<std::string> {
          TRY(CheckPathId(id));
          TRY_ASSIGN(auto d, data(db, id));
          return protocol::IndentForOutput(protocol::DataJson(d));
        },
        JsonError);
  });
}

void Asset(httplib::Server& server, const char* path, std::string_view text, const char* content_type) {
  server.Get(path, [text, content_type](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_content(text.data(), text.size(), content_type);
  });
}

// Holds one of the event streams' places while any copy of its provider lives.
struct StreamSlot {
  std::atomic<int>& streams;
  explicit StreamSlot(std::atomic<int>& s) : streams(s) {}
  ~StreamSlot() { --streams; }
};

void Events(httplib::Server& server, RouteContext& ctx) {
  server.Get("/events", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (++ctx.streams > kMaxEventStreams) {
      --ctx.streams;
      res.status = 503;
      res.set_header("Retry-After", "5");
      res.set_content("too many open pages\n", "text/plain; charset=utf-8");
      return;
    }
    auto slot = std::make_shared<StreamSlot>(ctx.streams);
    res.set_header("Cache-Control", "no-store");
    // A page drawn at an older generation (or by an earlier board) is told
    // of a change at once; one that is current hears of the next. While the
    // feed has lost its database the page is told so ("reconnecting"), and
    // "live" once it is back, with the change that makes the page read again.
    const auto since = Since(req);
    ChangeFeed::State seen = ctx.feed.state();
    bool first = true;
    const bool behind = !since || *since != seen.generation;
    res.set_chunked_content_provider(
        "text/event-stream", [&ctx, slot, seen, first, behind](size_t, httplib::DataSink& sink) mutable {
          std::string event;
          if (first) {
            first = false;
            event = "retry: 2000\n";
            if (behind) event += "event: change\ndata: " + std::to_string(seen.generation) + "\n";
            event += "\n";
            if (seen.reconnecting) event += "event: status\ndata: reconnecting\n\n";
          } else {
            const ChangeFeed::State now = ctx.feed.WaitForChange(seen, kKeepAliveEvery);
            if (ctx.feed.stopped()) return false;
            if (now.reconnecting != seen.reconnecting)
              event += std::string("event: status\ndata: ") + (now.reconnecting ? "reconnecting" : "live") + "\n\n";
            if (now.generation != seen.generation)
              event += "event: change\ndata: " + std::to_string(now.generation) + "\n\n";
            if (event.empty()) event = ": still here\n\n";
            seen = now;
          }
          return sink.write(event.data(), event.size());
        });
  });
}

}  // namespace

int HttpStatusFor(const Error& e) {
  if (e.kind == ErrorKind::Busy || e.kind == ErrorKind::ConnectionLost) return 503;
  const int exit_code = report::ClassifyError(e, report::kVantryLeaseConflictCode).exit_code;
  return exit_code == 40 || exit_code == 30 ? 404 : 500;
}

void AddRoutes(httplib::Server& server, RouteContext& ctx) {
  const AnswerForms forms = ctx.answers ? AnswerForms::Shown : AnswerForms::Absent;
  Page(server, "/", ctx, [forms](db::Db& db, const std::string&, uint64_t generation) -> Result<std::string> {
    TRY_ASSIGN(auto runs, ReadRunSummaries(db, kRunsShown));
    return RunsPage(runs, NowUtc(), generation, forms);
  });
  Page(server, R"(/runs/([^/]+))", ctx,
       [forms](db::Db& db, const std::string& run, uint64_t generation) -> Result<std::string> {
         TRY_ASSIGN(auto board, ReadRunBoard(db, run));
         return RunPage(board, NowUtc(), generation, forms);
       });
  Page(server, R"(/threads/([^/]+))", ctx,
       [](db::Db& db, const std::string& thread, uint64_t generation) -> Result<std::string> {
         TRY_ASSIGN(auto page, ReadThreadPage(db, thread));
         return ThreadPageHtml(page, NowUtc(), generation);
       });
  Api(server, R"(/api/runs/([^/]+))", ctx, [](db::Db& db, const std::string& run) -> Result<protocol::Data> {
    store::VantryStore vs(db);
    TRY_ASSIGN(auto overview, vs.ReadRunOverview(run));
    return report::RunOverviewData(overview, report::OverviewTasks::Include);
  });
  Api(server, R"(/api/runs/([^/]+)/graph)", ctx, [](db::Db& db, const std::string& run) -> Result<protocol::Data> {
    store::VantryStore vs(db);
    TRY_ASSIGN(auto graph, vs.GetRunGraph(run));
    return report::GraphData(graph);
  });
  Api(server, R"(/api/threads/([^/]+))", ctx, [](db::Db& db, const std::string& thread) -> Result<protocol::Data> {
    TRY_ASSIGN(auto page, ReadThreadPage(db, thread));
    return report::ThreadData(page.detail);
  });
  Asset(server, "/static/board.css", kBoardCss, "text/css; charset=utf-8");
  Asset(server, "/static/board.js", kBoardJs, "text/javascript; charset=utf-8");
  Asset(server, "/static/people.css", kPeopleCss, "text/css; charset=utf-8");
  Asset(server, "/static/people.js", kPeopleJs, "text/javascript; charset=utf-8");
  Events(server, ctx);
  if (ctx.answers) AddAnswerRoute(server, ctx.pool, *ctx.answers);
}

}  // namespace serve
