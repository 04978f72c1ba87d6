/*
 * Builds a roff manual page as one string from a command tree. ManPage appends the sections in
 * order: fixed text carries its own roff escapes, while Roff escapes help texts, examples and flag
 * names. VisibleCommands picks the commands for both the COMMANDS and the EXAMPLES section, and
 * FlagEntry and ExampleBlock shape the single items. The lists hold pointers into the tree, so it
 * must not change while the page is built.
 */
#include "cli/frame/manpage.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace cli {
namespace {

// Text for roff: backslashes and dashes escaped, no line may start with a
// control character.
std::string Roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // \& prints nothing but keeps a line that begins with a dot from being read as a request.
    // line_start begins true because callers may put the result at the start of a line.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
    line_start = c == '\n';
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A bool has no type word because it needs no value. A StringArray shows the type of one value,
// and FlagEntry adds that it may be repeated.
std::string TypeName(FlagType t) {
  switch (t) {
    case FlagType::String: return "string";
    case FlagType::Bool: return "";
    case FlagType::Int: return "int";
    case FlagType::Int64: return "int64";
    case FlagType::StringArray: return "string";
  }
  return "";
}

// Yields one .TP item: name and type on the tag line, help and notes below it. Help "Pick a mode"
// with default a and choices a and b gives "Pick a mode (default a); one of a, b".
std::string FlagEntry(const FlagSpec& f) {
  std::string out = std::string(".TP\n\\fB\\-\\-") + Roff(f.name) + "\\fR";
  if (std::string t = TypeName(f.type); !t.empty()) out += " \\fI" + t + "\\fR";
  out += std::string("\n") + Roff(f.help);
  // An empty, false or 0 default would tell the reader nothing, so it is not printed.
  bool zero = f.default_value.empty() || f.default_value == "false" || f.default_value == "0";
  if (!zero) out += std::string(" (default ") + Roff(f.default_value) + ")";
  // Help that already contains "repeated" does not get the note a second time.
  if (f.type == FlagType::StringArray && f.help.find("repeated") == std::string::npos) out += "; may be repeated";
  if (f.required) out += " (required)";
  if (!f.env.empty()) out += std::string("; default from \\fB$") + Roff(f.env) + "\\fR";
  if (!f.choices.empty()) {
    out += "; one of";
    for (size_t i = 0; i < f.choices.size(); ++i) out += (i ? ", " : " ") + Roff(f.choices[i]);
  }
  return out + "\n";
}

// Between .nf and .fi the line breaks of the examples are kept. .fi must start its own line, hence
// the newline added when the text lacks one.
std::string ExampleBlock(std::string_view examples) {
  return std::string(".PP\n.RS 4\n.nf\n") + Roff(examples) + (examples.ends_with('\n') ? "" : "\n") + ".fi\n.RE\n";
}

// A hidden command hides everything below it, so each command is checked up to the root. The root
// itself and commands that cannot run are left out. The result is sorted by full path, not in tree
// order.
std::vector<const Command*> VisibleCommands(const Command& root) {
  std::vector<const Command*> out;
  ForEachCommand(root, [&](const Command& c) {
    for (const Command* p = &c; p; p = p->parent)
      if (p->hidden) return;
    if (c.parent && c.Runnable()) out.push_back(&c);
  });
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Path() < b->Path(); });
  return out;
}

}  // namespace

std::string ManPage(const Command& root, std::string_view version) {
  const std::string& prog = root.name;
  std::string s = ".\\\" Generated from the command tree by `" + prog + " __manpage`.\n";
  s += std::string(".TH ") + Upper(prog) + std::string(" 1 \"\" \"") + Roff(prog) + std::string(" ") + Roff(version) + "\" \"User Commands\"\n";
  s += std::string(".SH NAME\n") + Roff(prog) + std::string(" \\- ") + Roff(root.short_help) + "\n";
  s += std::string(".SH SYNOPSIS\n.B ") + Roff(prog) + std::string("\n\\fIcommand\\fR [\\fIflags\\fR]\n.br\n.B ") + Roff(prog) +
       "\n\\-\\-version | \\-\\-help\n";
  s += std::string(".SH DESCRIPTION\n") + Roff(root.long_help.empty() ? root.short_help : root.long_help) + "\n";
  s += ".PP\nFlags may stand anywhere on the command line; \\fB\\-\\-\\fR ends them. "
       "When standard output is a terminal and \\fB\\-\\-json\\fR is not given, listings print aligned "
       "columns with relative times and colours; otherwise every command prints plain, tab\\-separated lines.\n";

  s += ".SH GLOBAL FLAGS\n";
  // The root's own flags are listed together with its persistent ones, in one order by name.
  std::vector<const FlagSpec*> globals;
  for (const auto& f : root.persistent_flags) globals.push_back(&f);
  for (const auto& f : root.flags) globals.push_back(&f);
  std::sort(globals.begin(), globals.end(), [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  for (const FlagSpec* f : globals) s += FlagEntry(*f);
  s += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nShow help for the program or a command.\n";

  s += ".SH COMMANDS\n";
  for (const Command* c : VisibleCommands(root)) {
    s += std::string(".SS \"") + Roff(c->Path()) + std::string("\"\n") + Roff(c->short_help) + ".\n";
    std::vector<const FlagSpec*> local;
    // Only the command's own flags: the root's persistent ones already stand under GLOBAL FLAGS.
    for (const auto& f : c->flags) local.push_back(&f);
    std::sort(local.begin(), local.end(), [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
    if (!local.empty()) s += ".RS 4\n";
    for (const FlagSpec* f : local) s += FlagEntry(*f);
    if (!local.empty()) s += ".RE\n";
    if (!c->examples.empty()) s += ".PP\nExamples:\n" + ExampleBlock(c->examples);
  }

  // The map keeps the variables in alphabetical order. A flag name is listed once per variable,
  // however many commands declare it: two commands with --db fed by COORD_DB give one entry, --db.
  std::map<std::string, std::vector<std::string>> env;  // variable -> flags it feeds
  ForEachCommand(root, [&](const Command& c) {
    for (const auto* list : {&c.flags, &c.persistent_flags})
      for (const auto& f : *list)
        if (!f.env.empty()) {
          auto& flags = env[f.env];
          if (std::find(flags.begin(), flags.end(), "--" + f.name) == flags.end()) flags.push_back("--" + f.name);
        }
  });
  s += ".SH ENVIRONMENT\n";
  for (const auto& [var, flags] : env) {
    s += ".TP\n.B " + var + "\nDefault for ";
    for (size_t i = 0; i < flags.size(); ++i) s += (i ? ", " : "") + std::string("\\fB") + Roff(flags[i]) + "\\fR";
    s += " when the flag is not given; a flag on the command line always wins.\n";
  }
  s += ".TP\n.B NO_COLOR\nWhen set and not empty, terminal views print no colours (as does \\fB\\-\\-no\\-color\\fR "
       "or \\fBTERM=dumb\\fR), unless \\fB\\-\\-color=always\\fR is given.\n";

  s += ".SH EXIT STATUS\n";
  // Written by hand, not derived from ExitCodeForError: a change to the codes there must be
  // repeated here.
  const std::pair<const char*, const char*> codes[] = {
      {"0", "Success."},
      {"10", "No matching work: an empty listing, or a wait that timed out."},
      {"20", "Lease conflict: another agent holds the thread."},
      {"30", "Invalid input or state, a missing lease, or a mistake on the command line."},
      {"40", "Something named was not found (thread, message, run or task)."},
      {"50", "Internal error (database, file system)."},
  };
  for (const auto& [code, text] : codes) s += ".TP\n.B " + std::string(code) + "\n" + text + "\n";
  s += ".PP\nWith \\fB\\-\\-json\\fR a failure is one JSON envelope on standard output with "
       "\\fBok\\fR false and an error code; without it, one line on standard error.\n";

  s += ".SH EXAMPLES\n";
  for (const Command* c : VisibleCommands(root))
    if (!c->examples.empty()) s += ExampleBlock(c->examples);

  s += ".SH FILES\n.TP\n.I .agents/coord.db\nThe shared SQLite database, unless \\fB\\-\\-db\\fR or "
       "\\fB$COORD_DB\\fR names another: the nearest one from the working directory upwards, else the one "
       "at the top of the git repository's main worktree (also from a linked worktree; made there when missing), "
       "else a new one in the working directory. \\fB" +
       prog + " where\\fR shows which one, and why.\n";
  // The page of inbox points to vantry; under every other root name it points to inbox.
  s += ".SH SEE ALSO\n" + std::string(prog == "inbox" ? "\\fBvantry\\fR(1)" : "\\fBinbox\\fR(1)") +
       ", \\fBsqlite3\\fR(1)\n";
  return s;
}

}  // namespace cli
