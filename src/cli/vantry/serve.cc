// `vantry serve`: the live board of the database, in a browser; read-only
// unless --allow-answers lets it answer open questions.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/strings.h"
#include "cli/vantry/commands.h"
#include "db/target.h"
#include "serve/access.h"
#include "serve/board_server.h"

// POSIX leaves it to the program to declare this variable; it is passed on so that the browser
// starts with the same environment, including its display settings.
extern char** environ;

namespace cli::vantry {
namespace {

// Hands the URL to the desktop's browser; the board runs on whether or not
// one opens.
void OpenInBrowser(const std::string& url, std::ostream& err) {
  // The array ends in a null pointer, as exec-style calls require, and the URL is an argument of
  // its own, so no shell interprets its characters.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads from and writes to /dev/null, so it cannot take terminal input or mix its
  // output with the URL on standard output. Standard error is left as inherited.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawnp returns the error number itself and need not set errno, which is why rc goes to
  // strerror below.
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    err << "could not open a browser (xdg-open: " << std::strerror(rc) << "); open " << url << "\n";
    err.flush();
    return;
  }
  // Waiting for the child reaps it, so no zombie is left while the board runs. The thread is
  // detached because the board must not wait for the browser, and it copies pid because this
  // function returns first.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

std::unique_ptr<Command> NewServeCommand() {
  auto cmd = std::make_unique<Command>("serve", "Serve a read-only live board of the database in the browser");
  cmd->lost_connection = LostConnection::RunAgain;  // reads only; reconnects by itself while it serves
  cmd->reads_only = true;
  cmd->String("listen", "Address to listen on, HOST:PORT (port 0 picks a free one)", std::string(serve::kDefaultListen))
      .String("token", "Token every request must carry; required off loopback")
      .Bool("open", "Open the board in the desktop's browser")
      .Bool("allow-answers", "Let the board answer open questions (every answer carries the token)");
  // The token may also come from the environment, which keeps it out of the command line and the
  // process list.
  cmd->LocalFlag("token")->env = std::string(serve::kTokenEnv);
  cmd->Examples(
      "vantry serve\n"
      "# another machine may look: every request then carries the token\n"
      "VANTRY_SERVE_TOKEN=\"$(head -c 24 /dev/urandom | base64)\" vantry serve --listen 0.0.0.0:7878");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto listen, serve::ParseListenAddress(inv.String("listen")));
    // A token of blanks alone becomes empty here and is treated as none by all the checks below.
    const std::string token(TrimSpace(inv.String("token")));
    if (!token.empty()) TRY(serve::CheckTokenShape(token));
    if (token.empty() && !listen.loopback)
      return Fail(InvalidInputError("listening on " + listen.Text(listen.port) +
                                    ", which other machines can reach, needs --token or " +
                                    std::string(serve::kTokenEnv)));
    const bool allow_answers = inv.Bool("allow-answers");
    if (allow_answers && token.empty())
      return Fail(InvalidInputError("--allow-answers needs --token or " + std::string(serve::kTokenEnv) +
                                    ": every answer carries the token, also on loopback"));
    // A board never creates the database it is asked to show.
    const auto& location = inv.Database();
    if (!location.exists) return Fail(InvalidInputError("no database at " + db::ShownTarget(location.target)));
    serve::BoardOptions options{.db_target = location.target, .listen = listen, .token = token, .allow_answers = allow_answers};
    const bool open = inv.Bool("open");
    // The callback is handed the URL by the server because, with port 0, the port is not known
    // from the flags.
    return serve::ServeBoard(options, [&](const std::string& url) {
      // The URL goes alone to standard output and is flushed at once, so a script reading a pipe
      // gets it while the server still runs. The hint about the token goes to standard error and
      // does not show its value.
      inv.out() << url << "\n";
      inv.out().flush();
      if (!token.empty()) {
        inv.err() << "requests need the token: the header Authorization: Bearer TOKEN, or ?token=TOKEN once "
                     "in a browser\n";
        inv.err().flush();
      }
      if (open) OpenInBrowser(url, inv.err());
    });
  };
  return cmd;
}

}  // namespace cli::vantry
