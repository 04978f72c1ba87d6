/*
 * Finds out what the output streams can show, then colours, cleans, measures and cuts text to
 * suit. Measuring and cutting share one decoder and one width rule, so a cut text measures no more
 * than the cells asked for. Text should be cleaned and cut before it is painted, because cleaning
 * would break the colour codes and measuring would count their visible characters. The status line
 * redraws itself in place on standard error and holds the process's interrupt handlers while it
 * exists.
 */
#include "cli/frame/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "base/strings.h"

namespace cli {
namespace {

// Carriage return, then the ANSI sequence that erases the whole line, so the next text starts in
// the first column.
constexpr const char* kClearLine = "\r\x1b[2K";

// A variable set to the empty string counts as unset.
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Ctrl-C during a wait: clear the status line, then die of the signal as
// the shell expects.
void ClearLineAndDie(int sig) {
  // Plain write, since it may be called from a signal handler and stream output may not. The
  // result is of no use to a process about to die.
  ssize_t ignored = write(STDERR_FILENO, kClearLine, std::strlen(kClearLine));
  (void)ignored;
  // The default action must be back before the raise, or the signal would only enter this handler
  // again. Dying of the signal itself lets the shell see an interrupted command, not an ordinary
  // exit code.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

Terminal DetectTerminal() {
  Terminal t;
  t.stdout_is_terminal = isatty(STDOUT_FILENO) == 1;
  t.stderr_is_terminal = isatty(STDERR_FILENO) == 1;
  // The width is asked for only when stdout is a terminal, so $COLUMNS cannot cause piped output
  // to be cut.
  if (t.stdout_is_terminal) t.columns = TerminalColumns();
  const char* term = std::getenv("TERM");
  t.colour_allowed = !EnvSet("NO_COLOR") && term && *term && std::string_view(term) != "dumb";
  return t;
}

std::string Style::Paint(std::string_view text, Colour colour) const {
  // Plain or empty text gets no codes even when colours are on, so it stays byte for byte the
  // same.
  if (!on_ || colour == Colour::Plain || text.empty()) return std::string(text);
  const char* code = "";
  switch (colour) {
    case Colour::Plain: break;
    case Colour::Bold: code = "1"; break;
    case Colour::Dim: code = "2"; break;
    case Colour::Red: code = "31"; break;
    case Colour::Green: code = "32"; break;
    case Colour::Yellow: code = "33"; break;
    case Colour::Blue: code = "34"; break;
    case Colour::Magenta: code = "35"; break;
    case Colour::Cyan: code = "36"; break;
  }
  return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
}

// A word not listed here is Plain, so a new status shows uncoloured until it is added.
Colour StatusColour(std::string_view s) {
  if (s == "done") return Colour::Green;
  if (s == "failed") return Colour::Red;
  if (s == "blocked") return Colour::Yellow;
  if (s == "cancelled" || s == "cleaned" || s == "abandoned") return Colour::Dim;
  if (s == "ready") return Colour::Blue;
  if (s == "claimed" || s == "in_progress" || s == "dispatched" || s == "running" || s == "active")
    return Colour::Cyan;
  return Colour::Plain;
}

std::string ClockNow() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // "14:03:12" takes 8 characters and the closing null, well within 16.
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

// Only the control character itself is replaced, so the rest of an escape sequence stays as
// visible text: ESC followed by "[31mred" becomes " [31mred".
std::string TerminalSafe(std::string_view text, Lines lines) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    size_t n = DecodeRune(text, i, &rune);
    if (n == 0) {  // invalid UTF-8: one replacement character per byte
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    // The test is on decoded code points, not bytes. U+009B, which some terminals take as the
    // start of a sequence, arrives as the two bytes C2 9B and is caught by the last range.
    bool control = rune < 0x20 || rune == 0x7f || (rune >= 0x80 && rune < 0xa0);
    if (control && !(lines == Lines::Keep && (rune == '\n' || rune == '\t'))) {
      out += ' ';
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

struct RuneRange {
  uint32_t first, last;
};

// Binary search over the half-open span from lo to hi. The ranges must be sorted and must not
// overlap, with both ends inclusive; an entry added out of order would make lookups miss.
bool InRanges(uint32_t rune, const RuneRange* ranges, size_t count) {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (rune < ranges[mid].first) {
      hi = mid;
    } else if (rune > ranges[mid].last) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

// Code points that take no cell of their own: combining marks, zero-width
// spaces and joiners, variation selectors.
constexpr RuneRange kZeroWidth[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0900, 0x0902},
    {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},
    {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x20D0, 0x20FF},   {0x302A, 0x302D},
    {0x3099, 0x309A},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0x1F3FB, 0x1F3FF},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width code points, and the emoji shown two
// cells wide.
constexpr RuneRange kDoubleWidth[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x3096},   {0x309B, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF},
    {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F2FF}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393},
    {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F3FA},
    {0x1F400, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

}  // namespace

size_t RuneWidth(uint32_t rune) {
  // Below U+0300 neither table has an entry, so common Latin text skips both searches. Controls
  // take no cell.
  if (rune < 0x300) return rune < 0x20 || (rune >= 0x7f && rune < 0xa0) ? 0 : 1;
  // The zero-width table must be asked first because the two overlap: U+302A to U+302D are
  // combining marks inside the wide range 2E80 to 303E, and would otherwise count as two cells.
  if (InRanges(rune, kZeroWidth, std::size(kZeroWidth))) return 0;
  return InRanges(rune, kDoubleWidth, std::size(kDoubleWidth)) ? 2 : 1;
}

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    size_t n = DecodeRune(text, i, &rune);
    if (n == 0) {  // a byte that is not UTF-8 shows as one replacement character
      ++width;
      ++i;
      continue;
    }
    width += RuneWidth(rune);
    i += n;
  }
  return width;
}

std::string FitWidth(std::string_view text, size_t cells) {
  if (DisplayWidth(text) <= cells) return std::string(text);
  // Has to come before the loop, where cells - 1 would wrap round to a huge number for 0.
  if (cells == 0) return "";
  // Keep whole code points (with the marks that combine with them) up to
  // one cell short, then the ellipsis.
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    size_t n = DecodeRune(text, i, &rune);
    size_t w = n == 0 ? 1 : RuneWidth(rune);
    // An invalid byte counts as one cell and is copied unchanged; a length of 1 also keeps the
    // loop moving.
    if (n == 0) n = 1;
    // One cell is held back for the ellipsis. "a longer title" in 8 cells keeps the 7 of "a longe"
    // and adds "…". Three wide characters in 4 cells keep one, since 2 + 2 exceeds 3, and the
    // result is 3 cells wide. A combining mark has width 0, so it still passes when the budget is
    // used up and stays with its letter.
    if (used + w > cells - 1) break;
    out.append(text.substr(i, n));
    used += w;
    i += n;
  }
  return out + "\xe2\x80\xa6";
}

size_t TerminalColumns() {
  struct winsize size {};
  // A terminal may report 0 columns when it does not know its size; that falls through to
  // $COLUMNS.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  if (columns && *columns) {
    char* end = nullptr;
    long n = std::strtol(columns, &end, 10);
    // The whole value must be a number from 1 to 9999: "80" is taken, while "80x", "-5" and
    // "10000" give 0, meaning unknown.
    if (*end == '\0' && n > 0 && n < 10000) return static_cast<size_t>(n);
  }
  return 0;
}

StatusLine::StatusLine(const Terminal& terminal, std::ostream& err)
    : err_(err), enabled_(terminal.stderr_is_terminal) {
  // Signal handlers belong to the whole process, so they are taken only when there is a line to
  // clear.
  if (enabled_) {
    std::signal(SIGINT, ClearLineAndDie);
    std::signal(SIGTERM, ClearLineAndDie);
  }
}

StatusLine::~StatusLine() {
  if (!enabled_) return;
  // The line is erased only if Show has drawn one; the default signal actions return either way.
  if (shown_) {
    err_ << kClearLine;
    err_.flush();
  }
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

void StatusLine::Show(std::string_view text) {
  if (!enabled_) return;
  // No newline is written, so the cursor stays on the line and the next call overwrites it. The
  // text is joined to one line, since the erase reaches only the current one; the flush makes it
  // visible during the wait.
  err_ << kClearLine << TerminalSafe(text);
  err_.flush();
  shown_ = true;
}

}  // namespace cli
