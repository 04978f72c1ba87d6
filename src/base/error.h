// Errors are values. An Error carries the whole human-readable chain as text
// ("claim thread: database is locked"), the kind that decides its error code
// and exit code, and, when a command chose how the failure is presented, the
// text shown instead of the chain. Nothing here throws.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

enum class ErrorKind {
  Internal,   // anything unclassified
  Usage,      // the command line itself is wrong
  Busy,       // the database stayed locked past the busy timeout
  Duplicate,  // a UNIQUE or PRIMARY KEY constraint failed
  LeaseConflict,
  ThreadNotFound,
  MessageNotFound,
  RunNotFound,
  TaskNotFound,
  NoActiveLease,
  InvalidInput,
  InvalidState,
  NoMatchingWork,
  // The connection to a database server broke before the operation's commit
  // was sent: nothing of it was saved, and the whole operation may run again.
  ConnectionLost,
  // The connection broke when part of the work may have been saved (during
  // a commit, or between the steps of a command of several): what was saved
  // is not known, and running it again blindly could do it twice.
  OutcomeUnknown,
};

// The fixed text of a kind that has one ("thread not found"); empty for the
// kinds that only classify (Internal, Usage, Busy, Duplicate, NoMatchingWork,
// ConnectionLost, OutcomeUnknown).
std::string_view ErrorKindText(ErrorKind kind);

struct Error {
  std::string message;                   // the full text of the chain
  ErrorKind kind = ErrorKind::Internal;  // the innermost classified kind; Wrap keeps it
  std::string shown;                     // when not empty, the text shown instead of the chain

  bool Is(ErrorKind k) const { return kind == k; }
  // What a command prints for this error.
  const std::string& Shown() const { return shown.empty() ? message : shown; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A plain error: "open sqlite database: ..." style.
Error NewError(std::string message, ErrorKind kind = ErrorKind::Internal);
// The kind's own text ("thread not found"), and "<kind text>: detail".
Error KindError(ErrorKind kind);
Error KindError(ErrorKind kind, std::string_view detail);
// A failure whose text a command chose; a cause's chain is kept after it in
// `message` for diagnosis and never shown.
Error ShownError(ErrorKind kind, std::string shown);
Error ShownError(ErrorKind kind, std::string shown, const Error& cause);
inline Error InvalidInputError(std::string shown) { return ShownError(ErrorKind::InvalidInput, std::move(shown)); }
inline Error InvalidInputError(std::string shown, const Error& cause) {
  return ShownError(ErrorKind::InvalidInput, std::move(shown), cause);
}
inline Error NoMatchingWorkError(std::string shown) { return ShownError(ErrorKind::NoMatchingWork, std::move(shown)); }
// "the connection broke; the outcome is not known: <lost's chain>".
Error OutcomeUnknownError(const Error& lost);
// The connection to the database server broke, whether or not anything was
// saved: a waiting loop reconnects and goes on after either.
inline bool ConnectionBroke(const Error& e) {
  return e.Is(ErrorKind::ConnectionLost) || e.Is(ErrorKind::OutcomeUnknown);
}
// "context: inner", keeping the inner kind and shown text.
Error Wrap(std::string_view context, Error inner);

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Passing a failure up. TRY(expr) returns the error of a failed Result or
// Status; TRY(expr, context) wraps it with the context first (the context is
// evaluated only on failure). TRY_ASSIGN(decl, expr[, context]) does the same
// and otherwise moves the value into `decl` ("auto x" or an existing name).
inline Error TryError(Error e) { return e; }
inline Error TryError(Error e, std::string_view context) { return Wrap(context, std::move(e)); }

#define TRY_CONCAT_INNER(a, b) a##b
#define TRY_CONCAT(a, b) TRY_CONCAT_INNER(a, b)

#define TRY(expr, ...)                                                                                  \
  do {                                                                                                  \
    auto&& try_result_ = (expr);                                                                        \
    if (!try_result_) return Fail(TryError(std::move(try_result_).error() __VA_OPT__(, ) __VA_ARGS__)); \
  } while (0)

#define TRY_ASSIGN_IMPL(tmp, decl, expr, ...)                                         \
  auto&& tmp = (expr);                                                                \
  if (!tmp) return Fail(TryError(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
  decl = std::move(*tmp)

#define TRY_ASSIGN(decl, expr, ...) \
  TRY_ASSIGN_IMPL(TRY_CONCAT(try_value_, __COUNTER__), decl, expr __VA_OPT__(, ) __VA_ARGS__)
