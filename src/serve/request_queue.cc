#include "serve/request_queue.h"

namespace serve {

RequestQueue::RequestQueue(size_t workers, size_t queued) : limit_(queued) {
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

RequestQueue::~RequestQueue() { shutdown(); }

void RequestQueue::enqueue(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  has_room_.wait(lock, [&] { return jobs_.size() < limit_ || shutting_down_; });
  // After shutdown the job still runs here: it owns the accepted socket and
  // closes it, which a dropped job would leak.
  if (shutting_down_) {
    lock.unlock();
    job();
    return;
  }
  jobs_.push_back(std::move(job));
  lock.unlock();
  has_job_.notify_one();
}

void RequestQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_ && threads_.empty()) return;
    shutting_down_ = true;
  }
  has_job_.notify_all();
  has_room_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void RequestQueue::Work() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      has_job_.wait(lock, [&] { return !jobs_.empty() || shutting_down_; });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    has_room_.notify_one();
    // httplib catches what a handler throws; a job of its own that throws
    // must not end the worker and shrink the pool.
    try {
      job();
    } catch (...) {
    }
  }
}

}  // namespace serve
