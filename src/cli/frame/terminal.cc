#include "cli/frame/terminal.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/strings.h"

namespace cli {
namespace {

constexpr const char* kClearLine = "\r\x1b[2K";

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Ctrl-C during a wait: clear the status line, then die of the signal as
// the shell expects.
void ClearLineAndDie(int sig) {
  ssize_t ignored = write(STDERR_FILENO, kClearLine, std::strlen(kClearLine));
  (void)ignored;
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

Terminal DetectTerminal() {
  Terminal t;
  t.stdout_is_terminal = isatty(STDOUT_FILENO) == 1;
  t.stderr_is_terminal = isatty(STDERR_FILENO) == 1;
  const char* term = std::getenv("TERM");
  t.colour_allowed = !EnvSet("NO_COLOR") && term && *term && std::string_view(term) != "dumb";
  return t;
}

std::string Style::Paint(std::string_view text, Colour colour) const {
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

std::string RelativeTime(const Time& t, const Time& now) {
  if (t.IsZero()) return "-";
  int64_t d = now.seconds - t.seconds;
  bool future = d < 0;
  int64_t a = future ? -d : d;
  if (a < 5) return future ? "in a moment" : "just now";
  std::string amount;
  if (a < 60) amount = std::to_string(a) + "s";
  else if (a < 3600) amount = std::to_string(a / 60) + "m";
  else if (a < 86400) amount = std::to_string(a / 3600) + "h";
  else if (a < 30 * 86400) amount = std::to_string(a / 86400) + "d";
  else return FormatTime(Time{t.seconds, 0}).substr(0, 10);
  return future ? "in " + amount : amount + " ago";
}

std::string ClockNow() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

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

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++width;
  return width;
}

StatusLine::StatusLine(const Terminal& terminal, std::ostream& err)
    : err_(err), enabled_(terminal.stderr_is_terminal) {
  if (enabled_) {
    std::signal(SIGINT, ClearLineAndDie);
    std::signal(SIGTERM, ClearLineAndDie);
  }
}

StatusLine::~StatusLine() {
  if (!enabled_) return;
  if (shown_) {
    err_ << kClearLine;
    err_.flush();
  }
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

void StatusLine::Show(std::string_view text) {
  if (!enabled_) return;
  err_ << kClearLine << TerminalSafe(text);
  err_.flush();
  shown_ = true;
}

}  // namespace cli
