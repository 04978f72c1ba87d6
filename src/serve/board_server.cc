#include "serve/board_server.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "serve/access.h"
#include "serve/answer_route.h"
#include "serve/change_feed.h"
#include "serve/connection_pool.h"
#include "serve/pages.h"
#include "serve/request_queue.h"
#include "serve/routes.h"

namespace serve {
namespace {

// Threads for requests, and connections accepted ahead of them. Event
// streams take at most kMaxEventStreams of the threads.
constexpr size_t kWorkers = kMaxEventStreams + 16;
constexpr size_t kQueued = 64;
// A kernel queue long enough for a burst of clients while the workers are
// busy; they wait there without costing a descriptor.
constexpr int kListenBacklog = 1024;
constexpr std::chrono::milliseconds kFallbackPoll{500};
// Connections kept open between requests; more are opened when requests
// come at once, and closed after.
constexpr size_t kIdleConnections = 8;

constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void SetCommonHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy", kPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
}

std::optional<std::string> HeaderOf(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

Credentials Presented(const httplib::Request& req) {
  Credentials c;
  c.authorization = HeaderOf(req, "Authorization");
  c.cookie = HeaderOf(req, "Cookie");
  if (req.has_param("token")) c.query_token = req.get_param_value("token");
  return c;
}

void Refuse(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(ErrorPage(status, message), "text/html; charset=utf-8");
}

// Answers what must not reach a route: a method that could change
// something, and a request without the token.
httplib::Server::HandlerResponse Gate(const Access& access, bool answers, const httplib::Request& req,
                                      httplib::Response& res) {
  SetCommonHeaders(res);
  // The answer route checks its own token (the header only) and origin.
  if (answers && IsAnswerRequest(req)) return httplib::Server::HandlerResponse::Unhandled;
  if (req.method != "GET" && req.method != "HEAD") {
    res.set_header("Allow", "GET, HEAD");
    Refuse(res, 405, "the board is read-only: only GET and HEAD are answered");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (access.open() && !IsLoopbackHost(req.get_header_value("Host"))) {
    Refuse(res, 403, "a board without a token answers only requests for localhost");
    return httplib::Server::HandlerResponse::Handled;
  }
  switch (access.Check(Presented(req))) {
    case Verdict::Allowed: break;
    case Verdict::AllowedByQuery: res.set_header("Set-Cookie", access.CookieHeader()); break;
    case Verdict::Denied:
      res.set_header("WWW-Authenticate", "Bearer");
      Refuse(res, 401, "this board needs its token: Authorization: Bearer TOKEN, or ?token=TOKEN once");
      return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// Only SO_REUSEADDR: httplib's default adds SO_REUSEPORT, with which a
// second board would bind a port that is in use and share its requests.
void ListenSocketOptions(int fd, int* listen_fd) {
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  *listen_fd = fd;
}

// SIGINT and SIGTERM go to no thread; the main thread takes them with
// sigtimedwait. Set before any thread starts, so every thread inherits it.
class BlockedStopSignals {
 public:
  BlockedStopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~BlockedStopSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  // True once a stop signal arrived; false after `timeout` without one.
  bool Wait(std::chrono::milliseconds timeout) const {
    timespec ts{static_cast<time_t>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000000};
    return sigtimedwait(&set_, nullptr, &ts) > 0;
  }

 private:
  sigset_t set_, old_;
};

}  // namespace

Status ServeBoard(const BoardOptions& options, const std::function<void(const std::string& url)>& listening) {
  // A page of a large run is megabytes of text made on whichever worker
  // takes the request; with an arena per thread each worker would keep its
  // own high-water mark. Two arenas keep the board's memory flat.
  mallopt(M_ARENA_MAX, 2);
  BlockedStopSignals signals;
  TRY_ASSIGN(auto feed, ChangeFeed::Start(options.db_target, kFallbackPoll));
  ConnectionPool pool(options.db_target, kIdleConnections);
  RouteContext context(pool, *feed);
  const Access access(options.token);
  if (options.allow_answers) context.answers = &access;

  httplib::Server server;
  server.new_task_queue = [] { return new RequestQueue(kWorkers, kQueued); };
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](socket_t fd) { ListenSocketOptions(fd, &listen_fd); });
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(5);
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  server.set_payload_max_length(64 * 1024);
  server.set_pre_routing_handler(
      [&access, &options](const httplib::Request& req, httplib::Response& res) {
        return Gate(access, options.allow_answers, req, res);
      });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      res.set_content(ErrorPage(res.status, res.status == 404 ? "nothing here" : "the request was not understood"),
                      "text/html; charset=utf-8");
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(ErrorPage(500, "internal error"), "text/html; charset=utf-8");
  });
  AddRoutes(server, context);

  const std::string shown = options.listen.Text(options.listen.port);
  errno = 0;
  int port = options.listen.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.listen.host);
    if (port <= 0) port = -1;
  } else if (!server.bind_to_port(options.listen.host, port)) {
    port = -1;
  }
  if (port < 0) {
    const int saved = errno;
    return Fail(NewError("listen on " + shown + ": " +
                         (saved != 0 ? std::string(std::strerror(saved)) : std::string("address not available"))));
  }
  if (listen_fd >= 0) ::listen(listen_fd, kListenBacklog);

  std::atomic<bool> ended{false};
  std::thread serving([&server, &ended] {
    server.listen_after_bind();
    ended = true;
  });
  listening("http://" + options.listen.Text(port) + "/");
  bool signalled = false;
  while (!ended && !(signalled = signals.Wait(std::chrono::milliseconds(200)))) {
  }
  feed->Stop();
  server.stop();
  serving.join();
  if (!signalled) return Fail(NewError("serve on " + options.listen.Text(port) + ": the server stopped accepting"));
  return {};
}

}  // namespace serve
