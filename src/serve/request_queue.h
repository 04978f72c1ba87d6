// The board's request threads: a fixed number of workers and a bounded
// queue of accepted connections. When the queue is full the accepting
// thread waits, so further clients wait in the kernel's listen backlog
// instead of holding a descriptor of ours: a thousand clients at once cost
// at most `workers + queued` descriptors and `workers` threads.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace serve {

class RequestQueue : public httplib::TaskQueue {
 public:
  RequestQueue(size_t workers, size_t queued);
  ~RequestQueue() override;
  void enqueue(std::function<void()> job) override;
  void shutdown() override;

 private:
  void Work();

  size_t limit_;
  std::mutex mutex_;
  std::condition_variable has_job_, has_room_;
  std::deque<std::function<void()>> jobs_;
  bool shutting_down_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace serve
