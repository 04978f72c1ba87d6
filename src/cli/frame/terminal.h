// What a person at a terminal gets on top of the plain output: colours that
// follow the usual rules, relative times, text made safe to show, and the
// status line of a waiting command. None of it is ever written when the
// stream is not a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/time.h"
#include "report/relative_time.h"

namespace cli {

// What the process's output streams are attached to, found once at start.
struct Terminal {
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;
  bool colour_allowed = false;  // NO_COLOR unset or empty, TERM set and not "dumb"
  size_t columns = 0;           // the width of the terminal on stdout; 0 when unknown
};

Terminal DetectTerminal();

enum class Colour { Plain, Bold, Dim, Red, Green, Yellow, Blue, Magenta, Cyan };
enum class Colours { Off, On };

class Style {
 public:
  explicit Style(Colours colours) : on_(colours == Colours::On) {}
  bool on() const { return on_; }
  // The text in the colour, or the text alone when colours are off.
  std::string Paint(std::string_view text, Colour colour) const;

 private:
  bool on_;
};

// The colour of a status word of any vocabulary (threads, tasks, attempts,
// runs): green done, red failed, yellow blocked, cyan at work, blue ready.
Colour StatusColour(std::string_view status);

// Relative times come from below, where the board shows them too.
using report::RelativeTime;

// The local wall-clock time now, "14:03:12", for "since" in status lines.
std::string ClockNow();

// Text that cannot move the cursor or change colours: control characters
// become spaces (tabs and newlines too, unless the text keeps its lines).
enum class Lines { Join, Keep };
std::string TerminalSafe(std::string_view text, Lines lines = Lines::Join);

// The cells a code point takes on a terminal: 2 for East Asian wide and
// full-width characters and most emoji, 0 for combining marks, zero-width
// characters and controls, else 1.
size_t RuneWidth(uint32_t rune);
// Display width in terminal cells; a byte that is not UTF-8 counts as one.
size_t DisplayWidth(std::string_view text);
// The text cut to at most `cells` cells, ending in "…" when it was cut.
std::string FitWidth(std::string_view text, size_t cells);
// The width of the terminal on stdout, else $COLUMNS, else 0.
size_t TerminalColumns();

// One line on standard error that says what a waiting command waits for.
// Shown only when standard error is a terminal; cleared when the wait ends,
// also when the wait is interrupted with Ctrl-C.
class StatusLine {
 public:
  StatusLine(const Terminal& terminal, std::ostream& err);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void Show(std::string_view text);

 private:
  std::ostream& err_;
  bool enabled_;
  bool shown_ = false;
};

}  // namespace cli
