#include "base/poll.h"

#include <thread>

Context Context::WithTimeout(std::chrono::steady_clock::duration timeout) const {
  Context c = *this;
  auto d = std::chrono::steady_clock::now() + timeout;
  if (!c.deadline || d < *c.deadline) c.deadline = d;
  return c;
}

bool Context::Done() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }

Error Context::Err() const { return NewError("context deadline exceeded"); }

bool IsDeadlineExceeded(const Context& ctx) { return ctx.Done(); }

Status WaitForNextPoll(const Context& ctx, std::chrono::milliseconds interval) {
  auto wake = std::chrono::steady_clock::now() + interval;
  if (ctx.deadline && *ctx.deadline <= wake) {
    std::this_thread::sleep_until(*ctx.deadline);
    return Fail(ctx.Err());
  }
  std::this_thread::sleep_until(wake);
  return {};
}
