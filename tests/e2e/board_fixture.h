// A `vantry serve` running in the background for a test: started on a free
// port, its URL read from the first line it prints, and stopped with a
// signal (SIGTERM unless the test sends its own), which must end it with
// exit 0.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {

class BoardProcess {
 public:
  // Starts `vantry --db <db> serve --listen 127.0.0.1:0 <extra...>` and waits
  // for its URL; `env` as for Start.
  explicit BoardProcess(const std::string& db, const std::vector<std::string>& extra = {},
                        const std::vector<std::string>& env = {});
  ~BoardProcess();
  BoardProcess(const BoardProcess&) = delete;
  BoardProcess& operator=(const BoardProcess&) = delete;

  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT/"
  int port() const { return port_; }
  pid_t pid() const { return bg_.pid; }
  // A client for this board, with time limits far beyond what a loaded
  // machine needs.
  httplib::Client Client() const;
  // Ends the board with `signal` and returns how it ended.
  RunResult Stop(int signal);

 private:
  Background bg_;
  std::string url_;
  int port_ = 0;
  bool stopped_ = false;
};

// GET `path` from the board; fails the test when no answer comes.
httplib::Result Get(const BoardProcess& board, const std::string& path, const httplib::Headers& headers = {});

// The events a stream of the board has sent so far, read on a thread of its
// own.
class EventStream {
 public:
  EventStream(const BoardProcess& board, const std::string& path);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  // True once the stream has sent `text` (after the first `from` bytes);
  // false after a minute without it.
  bool WaitFor(const std::string& text, size_t from = 0);
  std::string Text();

 private:
  httplib::Client client_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string text_;
  bool done_ = false;
  std::thread thread_;
};

// The generation a page of the board was drawn at (its body's
// data-generation), or empty.
std::string GenerationOf(const std::string& page);

}  // namespace e2e
