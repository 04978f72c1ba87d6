// `vantry serve`: the board's pages, API and event stream against a real
// database written by the real programs, over real HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <fstream>
#include <thread>

#include "board_fixture.h"
#include "fixtures.h"
#include "engine.h"
#include "landing_fixture.h"

namespace e2e {
namespace {

constexpr char kHostileTitle[] = "<script>alert(1)</script>";
constexpr char kHostileTask[] = "x\"><img src=x onerror=alert(1)>";
constexpr char kToken[] = "board-token-0123456789abcdef";

// The run "r": a task with a title that is markup, a task whose id breaks
// out of an attribute and waits for the first, both dispatched to "w".
struct BoardRun : RunFixture {
  std::string thread;
  BoardRun() {
    MustVantry(db, {"task", "add", "--run", "r", "--task", "a", "--title", kHostileTitle, "--default-to", "w"});
    MustVantry(db, {"task", "add", "--run", "r", "--task", kHostileTask, "--title", "B & 'b'", "--default-to", "w"});
    MustVantry(db, {"dep", "add", "--run", "r", "--task", kHostileTask, "--depends-on", "a"});
    MustVantry(db, {"dispatch", "--run", "r", "--task", "a"});
    thread = ThreadOf(db, "a");
    MustInbox(db, {"claim", "--agent", "w", "--thread", thread});
    MustInbox(db, {"update", "--agent", "w", "--thread", thread, "--status", "in_progress", "--summary",
                   "<i>working</i>", "--body", "body </pre><script>x()</script>"});
    MustVantry(db, {"reconcile", "--run", "r"});
  }
};

std::string UrlPath(const std::string& prefix, const std::string& id) {
  std::string out = prefix;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST(VantryServe, PagesEscapeDatabaseTextAndCarryTheSafetyHeaders) {
  BoardRun f;
  BoardProcess board(f.db);
  const std::vector<std::string> paths = {"/", "/runs/r", "/threads/" + f.thread, "/api/runs/r",
                                          "/api/runs/r/graph", "/api/threads/" + f.thread, "/static/board.css",
                                          "/static/board.js", "/nothing-here"};
  for (const auto& path : paths) {
    auto res = Get(board, path, {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(res);
    const std::string csp = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << path;
    EXPECT_NE(csp.find("style-src 'self'"), std::string::npos) << path;
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    for (const auto& [name, value] : res->headers)
      EXPECT_FALSE(name.starts_with("Access-Control-")) << path << ": " << name;
  }

  // Without a token only requests for localhost are answered: a page
  // elsewhere cannot point its own name at 127.0.0.1 and read the board.
  auto rebound = Get(board, "/api/runs/r", {{"Host", "evil.example:" + std::to_string(board.port())}});
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(rebound->body.find("\"run\""), std::string::npos);
  EXPECT_EQ(Get(board, "/", {{"Host", "localhost:" + std::to_string(board.port())}})->status, 200);

  auto run = Get(board, "/runs/r");
  ASSERT_EQ(run->status, 200);
  const std::string& page = run->body;
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find(kHostileTitle), std::string::npos);
  EXPECT_EQ(page.find(kHostileTask), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // The id as text, as an attribute value and in the URL of its card.
  EXPECT_NE(page.find("x&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(page.find("data-task=\"x&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\""), std::string::npos);
  EXPECT_NE(page.find("id=\"task-x%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E\""), std::string::npos);
  EXPECT_NE(page.find("B &amp; &#39;b&#39;"), std::string::npos);
  // Only our own script, and no inline script or style anywhere.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("style=\""), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/static/board.js\" defer></script>"), std::string::npos);

  auto thread = Get(board, "/threads/" + f.thread);
  ASSERT_EQ(thread->status, 200);
  EXPECT_NE(thread->body.find("&lt;i&gt;working&lt;/i&gt;"), std::string::npos);
  EXPECT_NE(thread->body.find("body &lt;/pre&gt;&lt;script&gt;x()&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(thread->body.find("<i>working"), std::string::npos);
  EXPECT_NE(thread->body.find("lease of <b>w</b>"), std::string::npos);
}

TEST(VantryServe, RunPageHasAColumnPerStatusACardPerTaskAndTheGraph) {
  BoardRun f;
  BoardProcess board(f.db);
  auto res = Get(board, "/runs/r");
  ASSERT_EQ(res->status, 200);
  const std::string& page = res->body;
  for (const char* status : {"planned", "ready", "dispatched", "running", "blocked", "done", "failed", "cancelled"})
    EXPECT_NE(page.find(std::string("data-status=\"") + status + "\""), std::string::npos) << status;
  const size_t running = page.find("data-status=\"running\"");
  const size_t card = page.find("id=\"task-a\"");
  ASSERT_NE(card, std::string::npos);
  EXPECT_GT(card, running);
  EXPECT_LT(card, page.find("data-status=\"blocked\""));
  EXPECT_NE(page.find("<dt>lease</dt><dd>expires in"), std::string::npos);
  EXPECT_NE(page.find("href=\"/threads/" + f.thread + "\""), std::string::npos);
  EXPECT_NE(page.find("<svg class=\"graph\""), std::string::npos);
  EXPECT_NE(page.find("<path class=\"edge waiting\" data-from=\"a\""), std::string::npos) << "a has not landed";

  auto index = Get(board, "/");
  EXPECT_NE(index->body.find("<a href=\"/runs/r\">r</a>"), std::string::npos);
  EXPECT_NE(index->body.find("1 planned"), std::string::npos);
  EXPECT_NE(index->body.find("1 running"), std::string::npos);
}

// The card of a task, from its opening tag to its end.
std::string CardOf(const std::string& page, const std::string& task) {
  const size_t at = page.find("<article class=\"card");
  const size_t card = page.find("id=\"task-" + task + "\"", at);
  if (card == std::string::npos) return "";
  const size_t start = page.rfind("<article", card);
  return page.substr(start, page.find("</article>", card) - start);
}

// A card lists its task's verify commands in order with the last result of
// each, as `vantry why` does; a failed card names the attempt that failed.
TEST(VantryServe, CardsShowEachVerifyCommandWithItsLastResultAndTheAttemptThatFailed) {
  Landing f;
  f.Add("pass", "", "normal", {"--verify", "true"});
  f.Add("fail", "", "normal", {"--verify", "test ! -e fail.txt"});
  f.Add("later", "", "normal", {"--verify", "test -n '<i>later</i>'", "--verify", "make check"});
  f.Add("plain");
  f.Add("broke");
  for (const char* t : {"pass", "fail", "broke"}) f.Dispatch(t);
  f.Finish("pass", "pass.txt", "pass\n");
  f.Finish("fail", "fail.txt", "fail\n");
  const std::string broke = ThreadOf(f.db, "broke");
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", broke});
  MustInbox(f.db, {"fail", "--agent", "w", "--thread", broke, "--summary", "lexer <tests> fail"});
  auto landed = Vantry(f.db, {"land", "--run", "r", "--on-failure", "report"});
  ASSERT_EQ(landed.exit_code, 0) << landed.err;
  MustVantry(f.db, {"reconcile", "--run", "r"});

  BoardProcess board(f.db);
  auto res = Get(board, "/runs/r");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& page = res->body;
  struct Case {
    std::string task;
    std::vector<std::string> lines;  // each command's line on the card, in order
  } cases[] = {
      {"pass", {"<span class=\"verify-command v-passed\"><code>true</code> passed on attempt 1</span>"}},
      {"fail", {"<span class=\"verify-command v-failed\"><code>test ! -e fail.txt</code> failed on attempt 1</span>"}},
      {"later",
       {"<span class=\"verify-command v-not-run\"><code>test -n &#39;&lt;i&gt;later&lt;/i&gt;&#39;</code> not run yet</span>",
        "<span class=\"verify-command v-not-run\"><code>make check</code> not run yet</span>"}},
      {"plain", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    const std::string card = CardOf(page, c.task);
    ASSERT_FALSE(card.empty());
    EXPECT_EQ(card.find("<dt>verify</dt>") != std::string::npos, !c.lines.empty()) << card;
    size_t after = 0;
    for (const auto& line : c.lines) {
      const size_t at = card.find(line, after);
      EXPECT_NE(at, std::string::npos) << line << "\n" << card;
      if (at != std::string::npos) after = at + line.size();
    }
  }
  EXPECT_EQ(page.find("<i>later"), std::string::npos);

  const std::string failed = CardOf(page, "broke");
  EXPECT_NE(failed.find("<p class=\"why failure\">attempt 1 failed: lexer &lt;tests&gt; fail</p>"), std::string::npos)
      << failed;
  EXPECT_NE(page.find("<p class=\"text\">attempt 1 failed: lexer &lt;tests&gt; fail</p>"), std::string::npos)
      << "the needs-you entry names the attempt too";
}

TEST(VantryServe, GraphMarksStuckTasksAndCyclesAsVantryGraphDoes) {
  RunFixture f;
  for (const char* t : {"flaky", "release", "cyc1", "cyc2", "free"})
    MustVantry(f.db, {"task", "add", "--run", "r", "--task", t, "--title", t, "--default-to", "w"});
  MustVantry(f.db, {"dep", "add", "--run", "r", "--task", "release", "--depends-on", "flaky"});
  MustVantry(f.db, {"dep", "add", "--run", "r", "--task", "cyc2", "--depends-on", "cyc1"});
  // dep add refuses the edge that closes the cycle; an older database may hold one.
  ShellSql(f.db, "INSERT INTO task_dependencies (run_id, task_id, depends_on_task_id) VALUES ('r', 'cyc1', 'cyc2')");
  MustVantry(f.db, {"cancel", "--run", "r", "--task", "flaky"});
  MustVantry(f.db, {"reconcile", "--run", "r"});
  BoardProcess board(f.db);
  const std::string page = Get(board, "/runs/r")->body;
  const std::string svg = page.substr(page.find("<svg class=\"graph\""));
  auto graph = Vantry(f.db, {"graph", "--run", "r", "--json"});
  ASSERT_EQ(graph.exit_code, 0) << graph.err;
  size_t stuck = 0;
  const auto tasks = graph.Json()["data"]["tasks"];
  ASSERT_EQ(tasks.size(), 5u);
  for (const auto& task : tasks) {
    const std::string id = task["task_id"];
    const size_t at = svg.find("data-task=\"" + id + "\"");
    ASSERT_NE(at, std::string::npos) << id;
    const std::string classes = svg.substr(svg.rfind("class=\"", at), at - svg.rfind("class=\"", at));
    EXPECT_EQ(classes.find(" stuck") != std::string::npos, task["stuck"].get<bool>()) << id << ": " << classes;
    if (!task["stuck"].get<bool>()) continue;
    ++stuck;
    std::string reason = task["stuck_reason"];
    for (size_t gt; (gt = reason.find('>')) != std::string::npos;) reason.replace(gt, 1, "&gt;");
    EXPECT_NE(svg.find("stuck: " + reason), std::string::npos) << reason;
    EXPECT_NE(page.find("<p class=\"flag stuck\">stuck: " + reason + "</p>"), std::string::npos) << reason;
  }
  EXPECT_EQ(stuck, 3u) << "release, cyc1, cyc2";
  for (const char* t : {"cyc1", "cyc2"})
    EXPECT_NE(svg.find(std::string("stuck cycle\" data-task=\"") + t + "\""), std::string::npos) << t;
  size_t cycle_edges = 0;
  for (size_t at = 0; (at = svg.find("<path class=\"edge waiting cycle\"", at)) != std::string::npos; ++at) ++cycle_edges;
  EXPECT_EQ(cycle_edges, 2u);
  EXPECT_NE(svg.find("<path class=\"edge waiting\" data-from=\"flaky\""), std::string::npos)
      << "flaky -> release is no cycle";
}

TEST(VantryServe, ApiIsByteForByteTheDataOfTheCliJson) {
  BoardRun f;
  BoardProcess board(f.db);
  struct Case {
    std::string path;
    RunResult cli;
  };
  std::vector<Case> cases = {
      {"/api/runs/r", Vantry(f.db, {"status", "--run", "r", "--json"})},
      {"/api/runs/r/graph", Vantry(f.db, {"graph", "--run", "r", "--json"})},
      {"/api/threads/" + f.thread, Inbox(f.db, {"show", "--thread", f.thread, "--json"})},
      // A thread named by the start of its id, as the CLI takes it.
      {"/api/threads/" + f.thread.substr(0, 12), Inbox(f.db, {"show", "--thread", f.thread.substr(0, 12), "--json"})},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.cli.exit_code, 0) << c.cli.err;
    auto res = Get(board, c.path);
    ASSERT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    // The envelope holds `data` one level in: the same text indented by two.
    std::string nested;
    std::istringstream lines(res->body);
    for (std::string line; std::getline(lines, line);) nested += (nested.empty() ? "" : "\n  ") + line;
    const std::string member = "\"data\": " + nested + "\n}\n";
    ASSERT_GE(c.cli.out.size(), member.size());
    EXPECT_EQ(c.cli.out.substr(c.cli.out.size() - member.size()), member) << c.path << "\n" << res->body;
  }
}

TEST(VantryServe, NoRequestChangesTheDatabaseAndOnlyGetAndHeadAreAnswered) {
  BoardRun f;
  // A run whose stored status is stale: `vantry status` would bring it up
  // to date, the board must not.
  ShellSql(f.db, "UPDATE runs SET status = 'planned'");
  const std::string before = DatabaseSnapshot(f.db);
  BoardProcess board(f.db);
  auto client = board.Client();
  for (const char* path : {"/", "/runs/r", "/api/runs/r", "/events?x=1", "/threads/nope"}) {
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
      httplib::Request req;
      req.method = method;
      req.path = path;
      req.body = "x=1";
      req.set_header("Content-Type", "application/x-www-form-urlencoded");
      auto res = client.send(req);
      ASSERT_TRUE(res) << method << " " << path;
      EXPECT_EQ(res->status, 405) << method << " " << path;
      EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
    }
  }
  auto head = client.Head("/runs/r");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  for (const char* path : {"/", "/runs/r", "/api/runs/r", "/api/runs/r/graph"}) EXPECT_EQ(Get(board, path)->status, 200);
  EXPECT_EQ(nlohmann::json::parse(Get(board, "/api/runs/r")->body)["run"]["status"], "running")
      << "the status its tasks have now, computed without writing it";
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
}

TEST(VantryServe, BadPathsAndUnknownIdsAre404) {
  BoardRun f;
  BoardProcess board(f.db);
  const std::vector<std::string> html_paths = {
      "/runs/nope", "/threads/nope", "/runs/", "/runs/r/extra", "/threads/", "/static/other.js", "/favicon.ico",
      "/runs/%00", "/runs/%FF%FE", "/runs/..%2F..%2Fetc%2Fpasswd", "/runs/" + std::string(2000, 'x'),
      UrlPath("/runs/", "r\x01\x02")};
  for (const auto& path : html_paths) {
    auto res = Get(board, path);
    ASSERT_TRUE(res) << path.substr(0, 80);
    EXPECT_EQ(res->status, 404) << path.substr(0, 80);
    EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
  }
  // A target longer than the HTTP library reads is refused before routing.
  EXPECT_EQ(Get(board, "/runs/" + std::string(20000, 'x'))->status, 414);
  for (const std::string path : {"/api/runs/nope", "/api/runs/nope/graph", "/api/threads/nope"}) {
    auto res = Get(board, path);
    EXPECT_EQ(res->status, 404) << path;
    const auto json = nlohmann::json::parse(res->body);
    EXPECT_EQ(json["ok"], false);
    EXPECT_EQ(json["error"]["code"], "not_found") << res->body;
  }
  // A malformed request line is refused, and the board goes on answering.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(board.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string junk = "\x01\x02 \xff HTTP/9\r\nHost\r\n\r\n";
  ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  char buf[256];
  EXPECT_GT(read(fd, buf, sizeof buf), 0);
  close(fd);
  EXPECT_EQ(Get(board, "/runs/r")->status, 200);
}

TEST(VantryServe, OversizedOrOddHeadersAreRefusedWithoutHarm) {
  BoardRun f;
  BoardProcess board(f.db);
  auto client = board.Client();
  const std::vector<httplib::Headers> odd = {
      {{"X-Big", std::string(100000, 'a')}},
      {{"Authorization", "Bearer \xff\xfe"}, {"Cookie", ";;;=;vantry_board_token"}},
      {{"Range", "bytes=99999999-"}},
      {{"Accept-Encoding", "gzip, br, deflate"}},
  };
  for (const auto& headers : odd) {
    auto res = client.Get("/runs/r", headers);
    if (res) {
      EXPECT_NE(res->status, 500);
    }
  }
  EXPECT_EQ(Get(board, "/runs/r")->status, 200);
}

TEST(VantryServe, TokenIsRequiredOffLoopbackAndThenOnEveryRequest) {
  BoardRun f;
  {
    auto r = Vantry(f.db, {"serve", "--listen", "0.0.0.0:0"});
    EXPECT_EQ(r.exit_code, 30);
    EXPECT_NE(r.err.find("needs --token or VANTRY_SERVE_TOKEN"), std::string::npos) << r.err;
    auto short_token = Vantry(f.db, {"serve", "--token", "abc"});
    EXPECT_EQ(short_token.exit_code, 30);
    EXPECT_NE(short_token.err.find("16 to 512 characters"), std::string::npos) << short_token.err;
  }
  BoardProcess board(f.db, {}, {std::string("VANTRY_SERVE_TOKEN=") + kToken});
  const std::string bearer = std::string("Bearer ") + kToken;
  EXPECT_EQ(Get(board, "/runs/r")->status, 401);
  EXPECT_EQ(Get(board, "/api/runs/r")->status, 401);
  EXPECT_EQ(Get(board, "/events")->status, 401);
  EXPECT_EQ(Get(board, "/runs/r", {{"Authorization", "Bearer wrong-token-0123456789"}})->status, 401);
  EXPECT_EQ(Get(board, "/runs/r?token=wrong")->status, 401);
  EXPECT_EQ(Get(board, "/runs/r", {{"Authorization", bearer}})->status, 200);
  auto by_query = Get(board, std::string("/runs/r?token=") + kToken);
  ASSERT_EQ(by_query->status, 200);
  const std::string cookie = by_query->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  const std::string pair = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(Get(board, "/api/runs/r", {{"Cookie", pair}})->status, 200);
  EXPECT_EQ(Get(board, "/api/runs/r", {{"Cookie", "vantry_board_token=nope"}})->status, 401);
  auto r = board.Stop(SIGTERM);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Authorization: Bearer TOKEN"), std::string::npos) << r.err;
}

TEST(VantryServe, StartErrorsAreClear) {
  BoardRun f;
  BoardProcess first(f.db);
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  auto taken = Vantry(f.db, {"serve", "--listen", address});
  EXPECT_EQ(taken.exit_code, 50);
  EXPECT_NE(taken.err.find("listen on " + address), std::string::npos) << taken.err;
  EXPECT_TRUE(taken.out.empty()) << taken.out;

  // A database file that is not there (a server's database is there for
  // all a board can tell before it connects).
  if (!OnPostgres()) {
    TempDir dir;
    auto missing = Vantry(dir / "none/coord.db", {"serve", "--listen", "127.0.0.1:0"});
    EXPECT_EQ(missing.exit_code, 30);
    EXPECT_NE(missing.err.find("no database at " + dir / "none/coord.db"), std::string::npos) << missing.err;
    EXPECT_FALSE(Exists(dir / "none"));
  }

  for (const char* bad : {"nonsense", "127.0.0.1:70000", "[::1:1"}) {
    auto r = Vantry(f.db, {"serve", "--listen", bad});
    EXPECT_EQ(r.exit_code, 30) << bad;
    EXPECT_NE(r.err.find("invalid --listen"), std::string::npos) << r.err;
  }
}

TEST(VantryServe, SigtermAndSigintEndTheBoardWithExitZero) {
  BoardRun f;
  for (int signal : {SIGTERM, SIGINT}) {
    BoardProcess board(f.db);
    // An open event stream must not hold the board up.
    std::atomic<bool> streaming{false};
    std::thread stream([&] {
      auto client = board.Client();
      client.Get("/events", [&](const char*, size_t) {
        streaming = true;
        return true;
      });
    });
    while (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto r = board.Stop(signal);
    stream.join();
    EXPECT_EQ(r.exit_code, 0) << "signal " << signal << ": " << r.err;
  }
}

TEST(VantryServe, EventStreamTellsAPageOfEachCommitOfAnotherProcess) {
  BoardRun f;
  BoardProcess board(f.db);
  const std::string generation = GenerationOf(Get(board, "/runs/r")->body);
  ASSERT_FALSE(generation.empty());
  // A page that is current hears of nothing until something changes...
  EventStream current(board, "/events?since=" + generation);
  ASSERT_TRUE(current.WaitFor("retry: 2000\n\n")) << current.Text();
  // ... while one drawn at another generation (or without one) is told at once.
  EventStream behind(board, "/events?since=12");
  EXPECT_TRUE(behind.WaitFor("event: change\ndata: " + generation + "\n\n")) << behind.Text();
  EventStream unknown(board, "/events?since=nonsense");
  EXPECT_TRUE(unknown.WaitFor("event: change\ndata: " + generation + "\n\n")) << unknown.Text();
  // Reads by others change nothing and tell nothing; a commit does.
  MustVantry(f.db, {"status", "--run", "r"});
  MustInbox(f.db, {"done", "--agent", "w", "--thread", f.thread, "--summary", "finished"});
  const std::string next = std::to_string(std::stoull(generation) + 1);
  EXPECT_TRUE(current.WaitFor("event: change\ndata: " + next + "\n\n")) << current.Text();
  EXPECT_EQ(current.Text().find("data: " + generation + "\n"), std::string::npos) << current.Text();
}

// Clients at once, each on its own connection.
TEST(VantryServe, AThousandConcurrentRequestsAreAllAnsweredWithBoundedThreadsAndDescriptors) {
  BoardRun f;
  BoardProcess board(f.db);
  constexpr int kClients = 1000;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kClients + 100) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kClients + 100);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < kClients + 100) GTEST_SKIP() << "this process may not open " << kClients << " sockets";

  auto count_of = [&](const std::string& what) {
    if (what == "fd") {
      int n = 0;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(board.pid()) + "/fd")) {
        (void)entry;
        ++n;
      }
      return n;
    }
    std::ifstream status("/proc/" + std::to_string(board.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
  };
  std::atomic<bool> done{false};
  std::atomic<int> most_fds{0}, most_threads{0};
  std::thread watch([&] {
    while (!done) {
      most_fds = std::max(most_fds.load(), count_of("fd"));
      most_threads = std::max(most_threads.load(), count_of("threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(board.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /api/runs/r HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<pollfd> fds;
  std::vector<std::string> answers(kClients);
  for (int i = 0; i < kClients; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    fds.push_back({fd, POLLIN, 0});
  }
  size_t open = fds.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSanitized ? 600 : 180);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_GE(poll(fds.data(), fds.size(), 1000), 0);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        answers[i].append(buf, static_cast<size_t>(n));
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  done = true;
  watch.join();
  EXPECT_EQ(open, 0u);
  int ok = 0;
  for (const auto& a : answers) ok += a.starts_with("HTTP/1.1 200 OK") ? 1 : 0;
  EXPECT_EQ(ok, kClients);
  // 32 workers' and 64 queued connections, up to three descriptors for
  // each database connection (one per worker at most), and a few of its own.
  EXPECT_LE(most_fds.load(), 32 + 64 + 3 * 32 + 16) << "descriptors";
  EXPECT_LE(most_threads.load(), 32 + 8) << "threads";
  EXPECT_EQ(Get(board, "/runs/r")->status, 200);
}

}  // namespace
}  // namespace e2e
