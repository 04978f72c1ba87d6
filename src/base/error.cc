/*
 * Builds the Error values that carry failures upward. Constructors put the full text in the
 * message and set the kind, and only the ShownError pair fills the shown text. Wrap then puts
 * context in front of the message at each level, so the chain reads from the outermost step to the
 * cause.
 */
#include "base/error.h"

std::string_view ErrorKindText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::LeaseConflict: return "thread already claimed by another worker";
    case ErrorKind::ThreadNotFound: return "thread not found";
    case ErrorKind::MessageNotFound: return "message not found";
    case ErrorKind::NoActiveLease: return "no active lease";
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::InvalidState: return "invalid state";
    case ErrorKind::RunNotFound: return "run not found";
    case ErrorKind::TaskNotFound: return "task not found";
    // These kinds have no text of their own and leave the switch for the empty return, so
    // KindError with a detail would yield ": detail" for them.
    case ErrorKind::Internal:
    case ErrorKind::Usage:
    case ErrorKind::Busy:
    case ErrorKind::Duplicate:
    case ErrorKind::NoMatchingWork:
    case ErrorKind::ConnectionLost:
    case ErrorKind::OutcomeUnknown: break;
  }
  return "";
}

// Only the message of the lost error is carried over; its kind is replaced and its shown text
// dropped.
Error OutcomeUnknownError(const Error& lost) {
  return NewError("the connection broke; the outcome is not known: " + lost.message, ErrorKind::OutcomeUnknown);
}

Error NewError(std::string message, ErrorKind kind) { return Error{std::move(message), kind, {}}; }

Error KindError(ErrorKind kind) { return Error{std::string(ErrorKindText(kind)), kind, {}}; }

Error KindError(ErrorKind kind, std::string_view detail) {
  std::string text(ErrorKindText(kind));
  text += ": ";
  text += detail;
  return Error{std::move(text), kind, {}};
}

Error ShownError(ErrorKind kind, std::string shown) {
  // Copied first, because shown is moved from on the next line.
  std::string message = shown;
  return Error{std::move(message), kind, std::move(shown)};
}

Error ShownError(ErrorKind kind, std::string shown, const Error& cause) {
  std::string message = shown + ": " + cause.message;
  return Error{std::move(message), kind, std::move(shown)};
}

// Where the inner error has a shown text, the added context appears only in the message, not in
// what Shown() returns.
Error Wrap(std::string_view context, Error inner) {
  std::string text(context);
  text += ": ";
  text += inner.message;
  inner.message = std::move(text);
  return inner;
}
