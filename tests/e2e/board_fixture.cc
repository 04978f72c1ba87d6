#include "board_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace e2e {

BoardProcess::BoardProcess(const std::string& db, const std::vector<std::string>& extra,
                           const std::vector<std::string>& env) {
  std::vector<std::string> args = {"--db", db, "serve", "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  bg_ = Start(kVantry, args, "", env);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream out(bg_.out_path);
    std::string line;
    if (std::getline(out, line) && out.good()) {
      url_ = line;
      break;
    }
    if (waitpid(bg_.pid, nullptr, WNOHANG) == bg_.pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string prefix = "http://127.0.0.1:";
  if (!url_.starts_with(prefix)) {
    ADD_FAILURE() << "no URL from the board: " << url_;
    return;
  }
  port_ = std::stoi(url_.substr(prefix.size()));
}

BoardProcess::~BoardProcess() {
  if (!stopped_ && bg_.pid > 0) {
    auto r = Stop(SIGTERM);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

httplib::Client BoardProcess::Client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(std::chrono::seconds(30));
  client.set_read_timeout(std::chrono::seconds(60));
  return client;
}

RunResult BoardProcess::Stop(int signal) {
  stopped_ = true;
  kill(bg_.pid, signal);
  return Finish(bg_);
}

httplib::Result Get(const BoardProcess& board, const std::string& path, const httplib::Headers& headers) {
  auto client = board.Client();
  auto res = client.Get(path, headers);
  EXPECT_TRUE(res) << "GET " << path << ": " << httplib::to_string(res.error());
  return res;
}

}  // namespace e2e
