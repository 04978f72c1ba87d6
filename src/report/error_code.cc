/*
 * Sorts an error's kind into a code string and an exit code; the message plays no part.
 */
#include "report/error_code.h"

namespace report {

ErrorClass ClassifyError(const Error& e, std::string_view lease_conflict_code) {
  switch (e.kind) {
    case ErrorKind::NoMatchingWork: return {"no_matching_work", 10};
    // The result holds a view of the caller's text, so that text must outlive it.
    case ErrorKind::LeaseConflict: return {lease_conflict_code, 20};
    case ErrorKind::Usage:
    case ErrorKind::InvalidInput: return {"invalid_input", 30};
    case ErrorKind::InvalidState:
    case ErrorKind::NoActiveLease: return {"invalid_state", 30};
    case ErrorKind::RunNotFound:
    case ErrorKind::TaskNotFound:
    case ErrorKind::ThreadNotFound:
    case ErrorKind::MessageNotFound: return {"not_found", 40};
    // These kinds leave the switch for the shared return below.
    case ErrorKind::Internal:
    case ErrorKind::Busy:
    case ErrorKind::Duplicate:
    case ErrorKind::ConnectionLost:
    case ErrorKind::OutcomeUnknown: break;
  }
  return {"internal_error", 50};
}

}  // namespace report
