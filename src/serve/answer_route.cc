/*
 * Handles the POST that records an answer to a task, and tells the gate which requests belong to
 * it. The handler goes from cheap checks to costly ones: token, origin, content type, ids, body,
 * and then a database connection and the store call. The first check that fails ends the request
 * with a JSON error. Store errors are turned into a status and a code through the same
 * classification, so the two agree.
 */
#include "serve/answer_route.h"

#include <nlohmann/json.hpp>

#include <regex>

#include "base/strings.h"
#include "protocol/json_writer.h"
#include "report/error_code.h"
#include "store/vantry/vantry_store.h"

namespace serve {
namespace {

// Each group takes one or more characters other than a slash, so an id is never empty and never
// spans two path segments. IsAnswerRequest and the route share this pattern; if they differed, the
// gate could pass a POST that no route takes.
constexpr char kPattern[] = R"(/api/runs/([^/]+)/tasks/([^/]+)/answer)";
constexpr char kJson[] = "application/json; charset=utf-8";

void Answer(httplib::Response& res, int status, const std::string& compact) {
  res.status = status;
  res.set_content(protocol::IndentForOutput(compact), kJson);
}

void Refuse(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  Answer(res, status, protocol::ErrorJson(code, message));
}

// The HTTP status for what `vantry answer` would exit with.
int StatusFor(const Error& e) {
  // Busy is tested before the classification so that a passing condition gets 503, which invites a
  // retry, whatever code it would be classified under.
  if (e.kind == ErrorKind::Busy) return 503;
  const auto c = report::ClassifyError(e, report::kVantryLeaseConflictCode);
  if (c.code == "not_found") return 404;
  if (c.code == "invalid_input") return 400;
  if (c.code == "invalid_state") return 409;
  return 500;
}

// The page that sends an answer is one of ours: its Origin is the address
// the request was sent to.
bool SameOrigin(const httplib::Request& req) {
  if (!req.has_header("Origin") || !req.has_header("Host")) return false;
  const std::string origin = req.get_header_value("Origin"), host = req.get_header_value("Host");
  return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
}

struct AnswerBody {
  std::string body, payload_json;
};

// Both fields are optional and stay empty when absent, so {} parses. A field that is present must
// be a string, so null is refused; other keys are ignored.
Result<AnswerBody> ParseBody(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return Fail(InvalidInputError("the request body must be a JSON object {\"body\": \"...\"}"));
  }
  // Text such as [] or 3 is valid JSON and gets past the parser, so the type needs its own test.
  if (!j.is_object()) return Fail(InvalidInputError("the request body must be a JSON object {\"body\": \"...\"}"));
  AnswerBody out;
  if (j.contains("body")) {
    if (!j["body"].is_string()) return Fail(InvalidInputError("body must be a string"));
    out.body = j["body"].get<std::string>();
  }
  if (j.contains("payload_json")) {
    if (!j["payload_json"].is_string()) return Fail(InvalidInputError("payload_json must be a string"));
    out.payload_json = j["payload_json"].get<std::string>();
  }
  return out;
}

}  // namespace

bool IsAnswerRequest(const httplib::Request& req) {
  static const std::regex pattern(kPattern);
  return req.method == "POST" && std::regex_match(req.path, pattern);
}

void AddAnswerRoute(httplib::Server& server, ConnectionPool& pool, const Access& access) {
  // The handler keeps references, so the pool and the access object must outlive the server's last
  // request.
  server.Post(kPattern, [&pool, &access](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // Only the header counts here: a cookie or ?token= that the gate would
    // take is not looked at.
    Credentials presented;
    if (req.has_header("Authorization")) presented.authorization = req.get_header_value("Authorization");
    // Check allows empty credentials when the board has no token, so a missing header is refused
    // here first.
    if (!presented.authorization || access.Check(presented) != Verdict::Allowed) {
      res.set_header("WWW-Authenticate", "Bearer");
      return Refuse(res, 401, "unauthorized", "an answer needs the board's token: Authorization: Bearer TOKEN");
    }
    if (!SameOrigin(req)) return Refuse(res, 403, "forbidden", "answers are taken only from the board's own pages");
    // A prefix test, so "application/json; charset=utf-8" passes too.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
      return Refuse(res, 415, "invalid_input", "send the answer as application/json");
    const std::string run = req.matches[1].str(), task = req.matches[2].str();
    for (const auto* id : {&run, &task})
      if (const std::string problem = TextProblem(*id, TextShape::OneLine); !problem.empty())
        return Refuse(res, 404, "not_found", "the id in the path is " + problem);
    auto body = ParseBody(req.body);
    if (!body) return Refuse(res, 400, "invalid_input", body.error().Shown());
    // Taken after the checks above, so a refused request never holds a connection. The lease must
    // outlive vs, which works on its database.
    auto lease = pool.Acquire();
    if (!lease) return Refuse(res, StatusFor(lease.error()), "internal_error", lease.error().Shown());
    store::VantryStore vs(lease->db());
    auto result = vs.AnswerTask({.run_id = run, .task_id = task, .body = body->body, .payload_json = body->payload_json});
    if (!result) {
      const auto c = report::ClassifyError(result.error(), report::kVantryLeaseConflictCode);
      return Refuse(res, StatusFor(result.error()), c.code, result.error().Shown());
    }
    protocol::Data data;
    data.SetString("run_id", result->task.run_id);
    data.SetString("task_id", result->task.task_id);
    data.SetString("thread_id", result->thread.thread_id);
    data.SetString("message_id", result->message.message_id);
    data.SetString("answered_by", result->message.from_agent);
    Answer(res, 200, protocol::SuccessJson("answer", data));
  });
}

}  // namespace serve
