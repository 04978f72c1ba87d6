/*
 * Builds the error values that the stores return, joining context, fixed sentinel text and detail
 * with ": ".
 */
#include "store/errors.h"

namespace store {

std::string_view SentinelText(Sentinel s) {
  switch (s) {
    case Sentinel::None: return "";
    case Sentinel::LeaseConflict: return "thread already claimed by another worker";
    case Sentinel::ThreadNotFound: return "thread not found";
    case Sentinel::MessageNotFound: return "message not found";
    case Sentinel::NoActiveLease: return "no active lease";
    case Sentinel::InvalidInput: return "invalid input";
    case Sentinel::InvalidState: return "invalid state";
    case Sentinel::RunNotFound: return "run not found";
    case Sentinel::TaskNotFound: return "task not found";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new sentinel lacks a text.
  return "";
}

}  // namespace store

Error Errorf(std::string message) { return Error{std::move(message), store::Sentinel::None, nullptr}; }

Error Wrap(std::string_view context, Error inner) {
  std::string text(context);
  text += ": ";
  text += inner.message;
  // Only the message is replaced, so Is() still recognises the sentinel however many contexts are
  // put in front.
  inner.message = std::move(text);
  return inner;
}

Error SentinelError(store::Sentinel s) { return Error{std::string(store::SentinelText(s)), s, nullptr}; }

Error SentinelErrorf(store::Sentinel s, std::string_view detail) {
  std::string text(store::SentinelText(s));
  text += ": ";
  text += detail;
  return Error{std::move(text), s, nullptr};
}
