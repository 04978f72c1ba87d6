// Errors are values. An Error carries the whole human-readable chain as text
// ("claim thread: database is locked"), the sentinel it wraps (if any) and,
// when a command already decided how the failure is presented, a CliError.
// Nothing here throws.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace store {

enum class Sentinel {
  None,
  LeaseConflict,
  ThreadNotFound,
  MessageNotFound,
  NoActiveLease,
  InvalidInput,
  InvalidState,
  RunNotFound,
  TaskNotFound,
};

// The fixed text of a sentinel ("thread not found"); empty for None.
std::string_view SentinelText(Sentinel s);

}  // namespace store

namespace protocol {
struct CliError;
}

struct Error {
  std::string message;                        // the full text of the chain
  store::Sentinel sentinel = store::Sentinel::None;  // the wrapped sentinel, if any
  std::shared_ptr<const protocol::CliError> cli;     // set when a command built it

  const std::string& text() const { return message; }
  bool Is(store::Sentinel s) const { return sentinel == s; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A plain error without sentinel: "open sqlite database: ..." style.
Error Errorf(std::string message);
// "context: inner", keeping the inner sentinel and CliError.
Error Wrap(std::string_view context, Error inner);
// The sentinel itself, e.g. ErrThreadNotFound.
Error SentinelError(store::Sentinel s);
// "<sentinel text>: detail" wrapping the sentinel (Go's fmt.Errorf("%w: ...")).
Error SentinelErrorf(store::Sentinel s, std::string_view detail);

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
