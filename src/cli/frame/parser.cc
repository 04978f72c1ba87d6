/*
 * Turns the words of a command line into a selected command with its flag values, or into a usage
 * error, and lays out help text. ReadCommandLine runs the stages in order: ParseCommandLine, flag
 * fallbacks, CheckRequiredFlags, CheckFlagChoices; a version or help request stops after the
 * first. ParseCommandLine walks down the command tree, taking one command word off the line per
 * step, then applies defaults, environment and flags. StripFlags, WithoutFirst, PositionalWords
 * and ParseFlags each scan the words on their own, so they must agree on which flags consume the
 * following word.
 */
#include "cli/frame/parser.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/json_text.h"
#include "base/strings.h"
#include "cli/frame/flag_parse.h"
#include "cli/frame/inputs.h"

namespace cli {
namespace {

// The one help flag shared by all commands. ParseFlags recognises it by its address, so FindFlag
// must hand out this object and not a copy.
const FlagSpec kHelpFlag = [] {
  FlagSpec f;
  f.name = "help";
  f.type = FlagType::Bool;
  f.default_value = "false";
  return f;
}();

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Every flag visible on a command: locals, then inherited persistent flags
// (nearest declaration wins).
std::vector<const FlagSpec*> VisibleFlags(const Command& c) { return c.VisibleFlags(); }

// "help" is resolved before the command's own flags, so a declared flag of that name would not be
// found here.
const FlagSpec* FindFlag(const Command& c, std::string_view name) {
  if (name == "help") return &kHelpFlag;
  return c.LookupFlag(name);
}

// A flag that needs no value word ("--json" alone means true).
bool TakesNoValue(const Command& c, std::string_view name) {
  // An unknown flag gives false and so counts as taking a value: the word after it is skipped
  // while the command is being selected, and ParseFlags reports the flag later.
  const FlagSpec* f = FindFlag(c, name);
  return f && f->type == FlagType::Bool;
}

// The bool flag that a one-letter form such as -q stands for.
const FlagSpec* FindShorthand(const Command& c, char letter) {
  for (const FlagSpec* f : c.VisibleFlags())
    if (f->shorthand == letter && f->type == FlagType::Bool) return f;
  return nullptr;
}

// The name must not be empty, since its first letter is read; callers pass the second character of
// a two-character word.
bool ShortTakesNoValue(const Command& c, std::string_view name) {
  return name == "h" || FindShorthand(c, name[0]) != nullptr;
}

// The words of the line that are not flags or flag values.
std::vector<std::string> StripFlags(const std::vector<std::string>& args, const Command& c) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    bool has_eq = s.find('=') != std::string::npos;
    if ((StartsWith(s, "--") && !has_eq && !TakesNoValue(c, std::string_view(s).substr(2))) ||
        (StartsWith(s, "-") && !StartsWith(s, "--") && !has_eq && s.size() == 2 &&
         !ShortTakesNoValue(c, std::string_view(s).substr(1)))) {
      // With at most one word left, that word is the flag's value, so no further words can follow.
      if (args.size() - i - 1 <= 1) break;
      ++i;  // skip the value word
      continue;
    }
    // The empty word and "-" follow different paths: "-" is dropped here and the empty word too,
    // while PositionalWords keeps both so that they can be refused.
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// The words left for a command after its flags and their values: every word
// that is not a flag, "-" and the empty word included, and everything after
// "--". No command takes any.
std::vector<std::string> PositionalWords(const std::vector<std::string>& args, const Command& c) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") {
      words.insert(words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (s.size() < 2 || s[0] != '-') {
      words.push_back(s);
      continue;
    }
    bool has_eq = s.find('=') != std::string::npos;
    // A longer one-letter group such as -qh never takes the next word; only a lone letter that is
    // not a known bool flag does.
    bool takes_value = StartsWith(s, "--") ? !TakesNoValue(c, std::string_view(s).substr(2))
                                           : s.size() == 2 && !ShortTakesNoValue(c, std::string_view(s).substr(1));
    if (!has_eq && takes_value) ++i;  // the flag's value word
  }
  return words;
}

// The arguments without the first word equal to x (skipping flag values).
std::vector<std::string> WithoutFirst(const std::vector<std::string>& args, const Command& c, const std::string& x) {
  // Skips flag values by the same rule as StripFlags, so that the word removed is the one
  // StripFlags returned first. If --db takes a value, "--db task task add" loses the second
  // "task", not the database path.
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    bool has_eq = s.find('=') != std::string::npos;
    if ((StartsWith(s, "--") && !has_eq && !TakesNoValue(c, std::string_view(s).substr(2))) ||
        (StartsWith(s, "-") && !has_eq && s.size() == 2 && !ShortTakesNoValue(c, std::string_view(s).substr(1)))) {
      ++pos;
      continue;
    }
    if (!StartsWith(s, "-") && s == x) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<long>(pos));
      out.insert(out.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

const Command* Child(const Command& c, std::string_view name) {
  for (const auto& ch : c.children)
    if (ch->name == name) return ch.get();
  return nullptr;
}

// Edit distance ignoring case, counting insertions, deletions and replacements as one each. Only
// two rows of the table are kept: prev holds the distances for the first i - 1 characters of a,
// cur those for the first i. "ad" to "add" gives 1.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
    }
    // After the swap prev is the finished row, which is why the result is read from prev, also
    // when a is empty.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string Suggestions(const Command& c, const std::string& typed) {
  std::string list;
  for (const auto& ch : c.children) {
    if (ch->hidden) continue;
    // Either a near miss of up to two edits or a typed beginning is enough, so a long name is
    // still suggested from its first letters.
    if (Distance(typed, ch->name) <= 2 || StartsWith(Lowered(ch->name), Lowered(typed)))
      list += "\t" + ch->name + "\n";
  }
  return list.empty() ? "" : "\n\nDid you mean this?\n" + list;
}

// A mistake on the command line, always the caller's invalid input: unknown
// commands and flags, values that do not parse, missing required flags, and
// the flag-syntax slips (a missing value at the end, an unknown one-letter
// flag, malformed dashes).
Error UsageError(std::string message) { return NewError(std::move(message), ErrorKind::Usage); }

std::string FlagDisplayName(const FlagSpec& f) { return f.name == "help" ? "-h, --help" : "--" + f.name; }

// Checks the value against the flag's type, then stores the original text; the parsed b and n
// serve only the check. Nothing is stored when the value is refused.
Status SetFlag(FlagValues& values, const FlagSpec& f, const std::string& value) {
  std::string why;
  bool ok = true;
  if (f.type == FlagType::Bool) {
    bool b;
    ok = ParseFlagBool(value, &b, &why);
  } else if (f.type == FlagType::Int || f.type == FlagType::Int64) {
    int64_t n;
    // A flag may accept one special word in place of a number; it is compared exactly, before any
    // number parsing.
    ok = (!f.int_word.empty() && value == f.int_word) || ParseFlagInt(value, &n, &why);
  } else if (std::string problem = TextProblem(value, f.text); !problem.empty()) {
    // Not quoted back: the value may be long, and it is not text.
    return Fail(UsageError("invalid argument for " + Quote(FlagDisplayName(f)) + " flag: " + problem));
  } else if (!f.empty_refusal.empty() && IsBlank(value)) {
    return Fail(UsageError(f.empty_refusal));
  }
  if (!ok) {
    return Fail(UsageError("invalid argument " + Quote(value) + " for " + Quote(FlagDisplayName(f)) + " flag: " + why));
  }
  values.Set(f, value);
  return {};
}

std::string QuoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') return std::string("'") + c + "'";
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

// Applies the flags in line order and stops at the first mistake, leaving the earlier ones already
// set in values. Plain words are passed over, because ParseCommandLine checks them afterwards with
// PositionalWords.
Status ParseFlags(const Command& c, const std::vector<std::string>& args, FlagValues& values, bool* help) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') continue;  // a word, "-" or ""
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the flags
      std::string name = s.substr(2);
      if (name[0] == '-' || name[0] == '=') return Fail(UsageError("bad flag syntax: " + s));
      std::optional<std::string> value;
      // Splits at the first "=", so "--body=a=b" has the value "a=b". "--body=" has an empty
      // value, which differs from no value and does not take the next word.
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      const FlagSpec* f = FindFlag(c, name);
      if (!f) return Fail(UsageError("unknown flag: --" + name));
      if (!value) {
        if (f->type == FlagType::Bool) {
          // A bool flag never takes the next word: in "--json false" the word "false" stays behind
          // as a plain word.
          value = "true";
        } else if (i + 1 < args.size()) {
          // The next word is the value whatever it looks like, even if it starts with a dash or is
          // "--".
          value = args[++i];
        } else {
          return Fail(UsageError("flag needs an argument: " + s));
        }
      }
      TRY(SetFlag(values, *f, *value));
      if (f == &kHelpFlag && values.GetBool("help")) *help = true;
      continue;
    }
    // One-letter flags: -h (help) and the bool flags that have one (-q).
    std::string shorts = s.substr(1);
    // Works through a group from the left, so -qh sets q and then help.
    while (!shorts.empty()) {
      char ch = shorts[0];
      const FlagSpec* f = ch == 'h' ? &kHelpFlag : FindShorthand(c, ch);
      if (!f) return Fail(UsageError("unknown shorthand flag: " + QuoteChar(ch) + " in -" + shorts));
      // "-q=false" passes "false" and ends the group. In "-q=" nothing follows the sign, so q is
      // set to true and "=" is then refused as an unknown letter.
      const bool has_value = shorts.size() > 2 && shorts[1] == '=';
      TRY(SetFlag(values, *f, has_value ? shorts.substr(2) : "true"));
      if (f == &kHelpFlag) *help = values.GetBool("help");
      if (has_value) break;
      shorts.erase(0, 1);
    }
  }
  return {};
}

std::string TypeName(FlagType t) {
  switch (t) {
    case FlagType::String: return "string";
    case FlagType::Bool: return "";
    case FlagType::Int: return "int";
    case FlagType::Int64: return "int64";
    case FlagType::StringArray: return "stringArray";
  }
  return "";
}

// Indents each non-empty line, leaves blank lines without trailing spaces and drops all line ends
// at the close, so callers add their own.
std::string IndentLines(std::string_view text, std::string_view indent) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty()) out += std::string(indent) + std::string(line);
    out += "\n";
    pos = end + 1;
  }
  while (out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string FlagUsages(std::vector<const FlagSpec*> flags, const std::string& help_for) {
  // The vector is taken by value, so sorting does not disturb the caller's order.
  std::sort(flags.begin(), flags.end(), [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const FlagSpec* f : flags) {
    std::string left = f->name == "help" ? "  -h, --help"
                       : f->shorthand    ? std::string("  -") + f->shorthand + ", --" + f->name
                                         : "      --" + f->name;
    if (std::string t = TypeName(f->type); !t.empty()) left += " " + t;
    std::string usage = f->name == "help" ? "help for " + help_for : f->help;
    // Defaults that say no more than "unset" are not printed.
    bool zero = f->default_value.empty() || f->default_value == "false" || f->default_value == "0";
    if (!zero)
      usage += f->type == FlagType::String ? " (default " + Quote(f->default_value) + ")"
                                           : " (default " + f->default_value + ")";
    if (f->required) usage += " (required)";
    if (!f->env.empty()) usage += " [$" + f->env + "]";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  // The descriptions form one column, three spaces after the longest left part, which is why all
  // lines are collected before any is written.
  for (auto& [left, usage] : lines) out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  return out;
}

}  // namespace

Result<ParsedLine> ParseCommandLine(const Command& root, const std::vector<std::string>& args) {
  ParsedLine line;
  const Command* c = &root;
  std::vector<std::string> rest = args;
  bool help_command = false;
  while (true) {
    // The words are worked out again at each level, since the flags visible on the new command
    // decide which words are values. For "task --json add" the loop selects task, then add.
    auto words = StripFlags(rest, *c);
    if (words.empty()) break;
    // "help" counts only at the root and only once; the words after it still select a command, so
    // "help task add" ends at add.
    if (c == &root && words[0] == "help" && !root.children.empty() && !help_command) {
      help_command = true;
      rest = WithoutFirst(rest, *c, words[0]);
      continue;
    }
    const Command* next = Child(*c, words[0]);
    if (!next) break;
    rest = WithoutFirst(rest, *c, words[0]);
    c = next;
  }
  line.command = c;
  // Returns before flags and environment are read and before stray words are checked: "help
  // nosuch" shows the help of the root, the deepest command reached.
  if (help_command) {
    line.show_help = true;
    return line;
  }
  // A stray word after a command that only groups others names a command
  // that does not exist ("vantry task ad"), at any depth.
  if (!c->children.empty() && (c == &root || !c->Runnable())) {
    auto words = StripFlags(rest, *c);
    if (!words.empty()) {
      return Fail(
          UsageError("unknown command " + Quote(words[0]) + " for " + Quote(c->Path()) + Suggestions(*c, words[0])));
    }
  }
  // Defaults go in first, then environment values, and ParseFlags applies the line's own flags
  // last. A variable that is set but empty counts as unset.
  for (const FlagSpec* f : VisibleFlags(*c)) {
    line.values.SetDefault(*f);
    if (f->env.empty()) continue;
    const char* v = std::getenv(f->env.c_str());
    if (!v || !*v) continue;
    if (std::string problem = TextProblem(v, f->text); !problem.empty())
      return Fail(UsageError("invalid value in $" + f->env + " for " + Quote("--" + f->name) + ": " + problem));
    line.values.SetFromEnvironment(*f, v);
  }
  bool help = false;
  TRY(ParseFlags(*c, rest, line.values, &help));
  // A command that cannot run shows its help instead of failing.
  line.show_help = help || !c->Runnable();
  if (!line.show_help) {
    // Comes after ParseFlags, so every flag on the line is known by now and its value word is told
    // apart correctly. Under help stray words are ignored.
    auto words = PositionalWords(rest, *c);
    if (!words.empty()) {
      return Fail(UsageError("unknown argument " + Quote(words[0]) + " for " + Quote(c->Path()) +
                             ": the command takes flags only (see " + Quote(c->Path() + " --help") + ")"));
    }
  }
  return line;
}

Status CheckRequiredFlags(const ParsedLine& line) {
  std::vector<std::string> missing;
  for (const FlagSpec* f : VisibleFlags(*line.command))
    if (f->required && !line.values.Changed(f->name)) missing.push_back(f->name);
  if (missing.empty()) return {};
  std::sort(missing.begin(), missing.end());
  std::string joined;
  // The separator carries the inner quotes; the message below supplies the outermost pair.
  for (size_t i = 0; i < missing.size(); ++i) joined += (i ? "\", \"" : "") + missing[i];
  return Fail(UsageError("required flag(s) \"" + joined + "\" not set"));
}

namespace {

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + words[i];
  return out;
}

Status RefuseWord(const FlagSpec& f, std::string_view word) {
  std::string text;
  if (f.refusal.empty()) {
    text = "unknown --" + f.name + " value " + Quote(word) + "; use one of " + JoinWords(f.choices);
  } else {
    text = f.refusal;
    // Only the first "{}" is replaced, and a refusal without one is used as it stands.
    if (size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, Quote(word));
  }
  return Fail(KindError(ErrorKind::InvalidInput, text));
}

}  // namespace

Status CheckFlagChoices(const ParsedLine& line) {
  for (const FlagSpec* f : VisibleFlags(*line.command)) {
    // Offered choices are not enforced, and flags of other types are passed over.
    if (f->choice_rule == ChoiceRule::Offered || f->type != FlagType::String) continue;
    std::string value = line.values.GetString(f->name);
    std::vector<std::string> words;
    if (f->choice_rule == ChoiceRule::List) {
      words = SplitCommaList(value);
    } else if (std::string_view one = TrimSpace(value); !one.empty()) {
      words.emplace_back(one);
    }
    for (const auto& word : words)
      if (std::find(f->choices.begin(), f->choices.end(), word) == f->choices.end()) return RefuseWord(*f, word);
  }
  return {};
}

Result<ParsedLine> ReadCommandLine(const Command& root, const std::vector<std::string>& args) {
  TRY_ASSIGN(auto line, ParseCommandLine(root, args));
  // Only the command without a parent can show the version, so a subcommand's own "version" flag
  // keeps its meaning.
  line.show_version = !line.command->parent && line.values.GetBool("version");
  if (line.show_version || line.show_help) return line;
  for (const FlagSpec* f : VisibleFlags(*line.command)) {
    // A fallback runs only for a flag not yet given, and before the checks below, so its value can
    // meet a requirement and must fit the vocabulary. It sees the values set by fallbacks earlier
    // in the order of VisibleFlags.
    if (!f->fallback || line.values.Changed(f->name)) continue;
    if (std::string value = f->fallback(line.values); !value.empty()) line.values.Set(*f, std::move(value));
  }
  TRY(CheckRequiredFlags(line));
  TRY(CheckFlagChoices(line));
  return line;
}

std::string HelpText(const Command& c) {
  std::string out = c.short_help + "\n\nUsage:";
  if (c.Runnable()) out += "\n  " + c.Path() + " [flags]";
  if (!c.children.empty()) out += "\n  " + c.Path() + " [command]";
  if (!c.examples.empty()) out += "\n\nExamples:\n" + IndentLines(c.examples, "  ");
  if (!c.children.empty()) {
    std::vector<std::pair<std::string, std::string>> kids;
    for (const auto& ch : c.children)
      if (!ch->hidden) kids.emplace_back(ch->name, ch->short_help);
    // Listed at the root alone, because ParseCommandLine handles the word "help" only there.
    if (!c.parent) kids.emplace_back("help", "Help about any command");
    std::sort(kids.begin(), kids.end());
    // The name column is at least 11 wide; pad is never below a name's length, so the subtraction
    // below cannot wrap.
    size_t pad = 11;
    for (const auto& k : kids) pad = std::max(pad, k.first.size());
    out += "\n\nAvailable Commands:";
    for (const auto& [name, help] : kids) out += "\n  " + name + std::string(pad - name.size() + 1, ' ') + help;
  }
  std::vector<const FlagSpec*> local, inherited;
  for (const auto& f : c.flags) local.push_back(&f);
  for (const auto& f : c.persistent_flags) local.push_back(&f);
  local.push_back(&kHelpFlag);
  // What remains after the command's own flags is inherited. The name test drops a flag that a
  // local one hides, including an inherited "help", since kHelpFlag is already in the local list.
  for (const FlagSpec* f : VisibleFlags(c))
    if (std::find(local.begin(), local.end(), f) == local.end() &&
        std::none_of(local.begin(), local.end(), [&](const FlagSpec* l) { return l->name == f->name; }))
      inherited.push_back(f);
  out += "\n\nFlags:\n" + FlagUsages(local, c.name);
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + FlagUsages(inherited, c.name);
  if (!c.children.empty())
    out += "\nUse \"" + c.Path() + " [command] --help\" for more information about a command.\n";
  return out;
}

}  // namespace cli
