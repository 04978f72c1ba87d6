// The command lines of both programs. The first byte picks the program, the
// rest is split at NUL bytes into the arguments. ReadCommandLine is the whole
// reading the programs do before a command runs: it opens nothing and runs no
// action. What must hold: a line either selects a command of the tree (a
// runnable one with its required flags given, unless it asks for help or the
// version) or fails as a usage error (or, for a value outside a flag's
// vocabulary, an invalid-input error) with exit 30 and a JSON error envelope
// that parses; every
// integer flag value reads back; help renders.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/frame/execute.h"
#include "cli/frame/flag_parse.h"
#include "cli/frame/parser.h"
#include "cli/inbox/commands.h"
#include "cli/vantry/commands.h"
#include "fuzz_check.h"

namespace {

bool InTree(const cli::Command& root, const cli::Command* wanted) {
  bool found = false;
  cli::ForEachCommand(root, [&](const cli::Command& c) { found = found || &c == wanted; });
  return found;
}

// Plain decimal text ("0", "-12", "+7"; no prefix, no underscores, no
// leading zero) must read as std::from_chars reads it, overflow included.
void CheckDecimalAgreement(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return;
  for (char c : digits)
    if (c < '0' || c > '9') return;
  std::string plain = text[0] == '+' ? text.substr(1) : text;
  int64_t expected = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), expected);
  int64_t got = 0;
  std::string why;
  bool ok = cli::ParseFlagInt(text, &got, &why);
  FUZZ_CHECK(ok == (ec == std::errc()));
  if (ok) FUZZ_CHECK(got == expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The defaults the parser reads from the environment; nothing is opened.
  unsetenv(cli::kDatabaseEnv);
  unsetenv(cli::inbox::kAgentEnv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const cli::Program& program = data[0] % 2 == 0 ? cli::inbox::InboxProgram() : cli::vantry::VantryProgram();
  std::vector<std::string> args;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!text.empty()) {
    size_t start = 0;
    while (true) {
      size_t nul = text.find('\0', start);
      args.push_back(text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
      if (nul == std::string::npos) break;
      start = nul + 1;
    }
  }
  for (const auto& a : args) CheckDecimalAgreement(a);

  std::unique_ptr<cli::Command> root = program.build_root();
  auto line = cli::ReadCommandLine(*root, args);
  if (!line) {
    const Error& e = line.error();
    FUZZ_CHECK(e.Is(ErrorKind::Usage) || e.Is(ErrorKind::InvalidInput));
    FUZZ_CHECK(!e.Shown().empty());
    FUZZ_CHECK(cli::ExitCodeForError(e) == 30);
    std::ostringstream out, err;
    cli::RenderError(program, out, err, cli::OutputFormat::Json, e);
    auto envelope = nlohmann::json::parse(out.str(), nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!envelope.is_discarded());
    FUZZ_CHECK(envelope["ok"] == false);
    FUZZ_CHECK(envelope["error"]["code"] == "invalid_input");
    return 0;
  }
  FUZZ_CHECK(line->command != nullptr && InTree(*root, line->command));
  if (line->show_version) FUZZ_CHECK(line->command == root.get());
  if (line->show_help) {
    FUZZ_CHECK(!cli::HelpText(*line->command).empty());
  } else if (!line->show_version) {
    FUZZ_CHECK(line->command->Runnable());
    for (const cli::FlagSpec* f : line->command->VisibleFlags())
      if (f->required) FUZZ_CHECK(line->values.Changed(f->name));
  }
  for (const cli::FlagSpec* f : line->command->VisibleFlags()) {
    if (f->type != cli::FlagType::Int && f->type != cli::FlagType::Int64) continue;
    if (!line->values.Changed(f->name)) continue;
    int64_t parsed = 0;
    std::string why;
    FUZZ_CHECK(cli::ParseFlagInt(line->values.GetString(f->name), &parsed, &why));
    FUZZ_CHECK(parsed == line->values.GetInt(f->name));
  }
  return 0;
}
