// `vantry serve --allow-answers`: the board's one writing route, over real
// HTTP against a real database, with a real worker waiting for the answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_fixture.h"
#include "fixtures.h"

namespace e2e {
namespace {

constexpr char kToken[] = "board-token-0123456789abcdef";

// The run "r" whose task "ask" is blocked on a question of "w", and whose
// task "busy" is running.
struct QuestionRun : RunFixture {
  std::string ask_thread, busy_thread;
  QuestionRun() {
    for (const char* task : {"ask", "busy"}) {
      MustVantry(db, {"task", "add", "--run", "r", "--task", task, "--title", task, "--default-to", "w"});
      MustVantry(db, {"dispatch", "--run", "r", "--task", task});
    }
    ask_thread = ThreadOf(db, "ask");
    busy_thread = ThreadOf(db, "busy");
    MustInbox(db, {"claim", "--agent", "w", "--thread", ask_thread});
    MustInbox(db, {"update", "--agent", "w", "--thread", ask_thread, "--status", "blocked", "--summary",
                   "Which version?"});
    MustInbox(db, {"claim", "--agent", "w", "--thread", busy_thread});
    MustInbox(db, {"update", "--agent", "w", "--thread", busy_thread, "--status", "in_progress", "--summary", "on it"});
    MustVantry(db, {"reconcile", "--run", "r"});
  }
};

httplib::Result Post(const BoardProcess& board, const std::string& path, const httplib::Headers& headers,
                     const std::string& body, const std::string& type = "application/json") {
  auto client = board.Client();
  auto res = client.Post(path, headers, body, type);
  EXPECT_TRUE(res) << "POST " << path;
  return res;
}

TEST(VantryServeAnswers, AnAnswerNeedsTheFlagTheTokenInAHeaderAndTheBoardsOwnOrigin) {
  QuestionRun f;
  const std::string path = "/api/runs/r/tasks/ask/answer";
  const std::string body = R"({"body": "Use 2.4"})";
  {
    // Without the flag: no form, and the route is refused as every POST is.
    BoardProcess board(f.db, {}, {std::string("VANTRY_SERVE_TOKEN=") + kToken});
    auto page = Get(board, "/runs/r", {{"Authorization", std::string("Bearer ") + kToken}});
    EXPECT_EQ(page->body.find("<form class=\"answer\""), std::string::npos);
    EXPECT_NE(page->body.find("vantry answer --run r --task ask"), std::string::npos) << "the command is shown";
    EXPECT_EQ(Post(board, path, {{"Authorization", std::string("Bearer ") + kToken}}, body)->status, 405);
  }
  // The flag needs a token, also on loopback.
  auto no_token = Vantry(f.db, {"serve", "--allow-answers"});
  EXPECT_EQ(no_token.exit_code, 30);
  EXPECT_NE(no_token.err.find("--allow-answers needs --token"), std::string::npos) << no_token.err;

  BoardProcess board(f.db, {"--allow-answers"}, {std::string("VANTRY_SERVE_TOKEN=") + kToken});
  const std::string origin = "http://127.0.0.1:" + std::to_string(board.port());
  const std::string bearer = std::string("Bearer ") + kToken;
  auto by_query = Get(board, std::string("/runs/r?token=") + kToken);
  const std::string cookie = by_query->get_header_value("Set-Cookie");
  EXPECT_NE(by_query->body.find("<form class=\"answer\" data-run=\"r\" data-task=\"ask\""), std::string::npos);
  EXPECT_EQ(by_query->body.find("data-task=\"busy\" data-key"), std::string::npos) << "a form only for a question";
  const std::string before = DatabaseSnapshot(f.db);

  struct Refusal {
    const char* what;
    httplib::Headers headers;
    std::string body, type;
    int status;
    std::string code;
  };
  const std::vector<Refusal> refusals = {
      {"no token", {{"Origin", origin}}, body, "application/json", 401, "unauthorized"},
      {"the cookie a browser sends by itself", {{"Origin", origin}, {"Cookie", cookie.substr(0, cookie.find(';'))}},
       body, "application/json", 401, "unauthorized"},
      {"a wrong token", {{"Origin", origin}, {"Authorization", "Bearer wrong-token-0123456789"}}, body,
       "application/json", 401, "unauthorized"},
      {"another site's page", {{"Origin", "http://evil.example"}, {"Authorization", bearer}}, body, "application/json",
       403, "forbidden"},
      {"no origin", {{"Authorization", bearer}}, body, "application/json", 403, "forbidden"},
      {"a form post", {{"Origin", origin}, {"Authorization", bearer}}, "body=x", "application/x-www-form-urlencoded",
       415, "invalid_input"},
      {"no answer", {{"Origin", origin}, {"Authorization", bearer}}, R"({"body": "  "})", "application/json", 400,
       "invalid_input"},
      {"not JSON", {{"Origin", origin}, {"Authorization", bearer}}, "{", "application/json", 400, "invalid_input"},
  };
  for (const auto& r : refusals) {
    auto res = Post(board, path, r.headers, r.body, r.type);
    ASSERT_TRUE(res) << r.what;
    EXPECT_EQ(res->status, r.status) << r.what << ": " << res->body;
    EXPECT_EQ(nlohmann::json::parse(res->body)["error"]["code"], r.code) << r.what;
  }
  // What `vantry answer` refuses, the board refuses alike.
  const httplib::Headers good = {{"Origin", origin}, {"Authorization", bearer}};
  auto not_blocked = Post(board, "/api/runs/r/tasks/busy/answer", good, body);
  EXPECT_EQ(not_blocked->status, 409);
  auto cli = Vantry(f.db, {"answer", "--run", "r", "--task", "busy", "--body", "x", "--json"});
  EXPECT_EQ(nlohmann::json::parse(not_blocked->body)["error"], cli.Json()["error"]);
  EXPECT_EQ(Post(board, "/api/runs/r/tasks/nope/answer", good, body)->status, 404);
  EXPECT_EQ(Post(board, "/api/runs/nope/tasks/ask/answer", good, body)->status, 404);
  // Every other route stays read-only, with the token too.
  for (const char* other : {"/runs/r", "/api/runs/r", "/api/runs/r/tasks/ask"})
    EXPECT_EQ(Post(board, other, good, body)->status, 405) << other;
  EXPECT_EQ(DatabaseSnapshot(f.db), before);

  // The answer, as `vantry answer` writes it: the worker waiting wakes.
  auto worker = Start(kInbox, {"--db", f.db, "--agent", "w", "wait-reply", "--thread", f.ask_thread,
                               "--timeout-seconds", "120", "--json"});
  auto answered = Post(board, path, good, body);
  ASSERT_EQ(answered->status, 200) << answered->body;
  auto data = nlohmann::json::parse(answered->body)["data"];
  EXPECT_EQ(data["thread_id"], f.ask_thread);
  EXPECT_EQ(data["answered_by"], "vantry");
  auto woke = Finish(worker);
  ASSERT_EQ(woke.exit_code, 0) << woke.err;
  EXPECT_NE(woke.out.find("Use 2.4"), std::string::npos) << woke.out;
  EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_type = 'task_answered' AND task_id = 'ask'"), "1");
  // The card says who answered, and the question leaves the list.
  auto page = Get(board, "/runs/r", {{"Authorization", bearer}})->body;
  EXPECT_NE(page.find("answered by <b>vantry</b>"), std::string::npos);
  EXPECT_EQ(page.find("<li class=\"need kind-question\""), std::string::npos);
}

}  // namespace
}  // namespace e2e
