// Runs a program with its standard output and/or error on a real
// pseudo-terminal, the way a person's shell would, and reads what reached
// the terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

// Which streams are the terminal; the other one goes to a file.
enum class OnTerminal { Both, StdoutOnly, StderrOnly };

struct TerminalRun {
  int exit_code = -1;
  std::string screen;  // what reached the terminal, "\r\n" turned back into "\n"
  std::string other;   // the stream that was not on the terminal
};

// `env` changes the child's environment: "NAME=value" sets, "NAME" removes.
// TERM is xterm-256color unless changed; NO_COLOR is removed unless set.
TerminalRun RunInTerminal(const std::string& binary, const std::vector<std::string>& args,
                          OnTerminal streams = OnTerminal::Both, const std::vector<std::string>& env = {},
                          const std::string& cwd = "");

// An interactive program (a shell) on a terminal: type at it, read from it.
class TerminalSession {
 public:
  TerminalSession(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& cwd = "");
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  bool started() const { return pid_ > 0; }
  void Type(std::string_view keys);
  // Reads until `needle` appeared in all output so far, or the time is up;
  // true when it appeared.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::string& output() const { return output_; }

 private:
  void ReadAvailable(std::chrono::milliseconds wait);
  int master_ = -1;
  pid_t pid_ = -1;
  std::string output_;
};

}  // namespace e2e
