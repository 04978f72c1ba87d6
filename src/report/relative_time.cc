/*
 * Turns the gap between two times, in whole seconds, into a short phrase, or into a date once it
 * reaches thirty days.
 */
#include "report/relative_time.h"

namespace report {

std::string RelativeTime(const Time& t, const Time& now) {
  if (t.IsZero()) return "-";
  int64_t d = now.seconds - t.seconds;
  bool future = d < 0;
  int64_t a = future ? -d : d;
  if (a < 5) return future ? "in a moment" : "just now";
  std::string amount;
  // Division drops the remainder, so 119 s reads "1m".
  if (a < 60) amount = std::to_string(a) + "s";
  else if (a < 3600) amount = std::to_string(a / 60) + "m";
  else if (a < 86400) amount = std::to_string(a / 3600) + "h";
  else if (a < 30 * 86400) amount = std::to_string(a / 86400) + "d";
  else return FormatTime(Time{t.seconds, 0}).substr(0, 10);
  return future ? "in " + amount : amount + " ago";
}

}  // namespace report
