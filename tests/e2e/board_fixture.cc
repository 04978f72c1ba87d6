/*
 * Launches the board on a port the system picks, polls its redirected output for the URL line and
 * takes from it the port that HTTP clients connect to. Stopping marks the process first, so the
 * destructor does not signal and collect it a second time. An event stream appends to a
 * mutex-guarded buffer on its own thread, and each chunk wakes the waiting tests.
 */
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
    // A line still lacking its newline sets the end-of-file bit, so good() turns down a
    // half-written URL and the next poll rereads the file.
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

EventStream::EventStream(const BoardProcess& board, const std::string& path) : client_(board.Client()) {
  thread_ = std::thread([this, path] {
    client_.Get(path, [this](const char* data, size_t n) {
      std::lock_guard lock(mutex_);
      text_.append(data, n);
      arrived_.notify_all();
      // Returning false makes the client abandon the transfer.
      return !done_;
    });
  });
}

EventStream::~EventStream() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  // Unblocks a read that is waiting for data; without it the join could last until the read
  // timeout.
  client_.stop();
  thread_.join();
}

bool EventStream::WaitFor(const std::string& text, size_t from) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::seconds(60), [&] {
    // Searches the whole buffer, so text split across two chunks is still found.
    return text_.size() > from && text_.find(text, from) != std::string::npos;
  });
}

std::string EventStream::Text() {
  std::lock_guard lock(mutex_);
  return text_;
}

std::string GenerationOf(const std::string& page) {
  const std::string key = "<body data-generation=\"";
  const size_t at = page.find(key);
  if (at == std::string::npos) return "";
  return page.substr(at + key.size(), page.find('"', at + key.size()) - at - key.size());
}

}  // namespace e2e
