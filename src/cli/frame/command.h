// The command tree both programs are built from: commands with local and
// persistent flags, an action per leaf, and the Invocation an action receives
// (parsed flag values, output streams, the command's name for envelopes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include <optional>

#include "cli/frame/database_location.h"
#include "cli/frame/terminal.h"
#include "db/open.h"
#include "protocol/json_writer.h"

namespace cli {

enum class FlagType { String, Bool, Int, Int64, StringArray };

// Values the shells can offer for a flag that the database holds.
enum class LiveValues { None, Threads, Runs, Tasks };

// How a flag's fixed vocabulary binds its value. Offered: the shells complete
// the words, any value is taken. One: the value, trimmed, is blank (the
// command's default) or one of the words. List: a comma list whose items,
// trimmed, are each one of the words.
enum class ChoiceRule { Offered, One, List };

struct FlagSpec {
  std::string name;
  FlagType type = FlagType::String;
  std::string default_value;  // as text; "false" / "0" / "" for zero values
  std::string help;
  bool required = false;
  // An environment variable that gives the value when the flag is not on
  // the command line (a flag always wins, even an empty one).
  std::string env;
  // The fixed vocabulary the shells complete, or the live values they ask
  // the program for.
  std::vector<std::string> choices;
  ChoiceRule choice_rule = ChoiceRule::Offered;
  // The refusal of a word outside the vocabulary when the programs' contract
  // words it ("priority must be one of low, normal, high"); "{}" stands for
  // the quoted word. Empty: the frame's own message, which lists the words.
  std::string refusal;
  LiveValues live = LiveValues::None;
  // The value is a file path: the shells complete file names.
  bool file_path = false;
  // When set, a blank value given on the command line is refused as a usage
  // error with this text: the flag has no meaning for "" (an empty variable
  // counts as unset).
  std::string empty_refusal;
  // A one-letter form of a bool flag ('q' for -q), or 0.
  char shorthand = 0;
  // What a text value may hold; one line refuses control characters. Every
  // text value must be valid UTF-8.
  TextShape text = TextShape::OneLine;
  // When set, a blank value (of a required flag, or one given) is refused
  // with this invalid-input detail ("run id is required") before the
  // command looks at the database: input is checked first.
  std::string blank_refusal;
  // When set, gives the value of a flag that is not on the command line
  // (empty: none), before the required flags are checked: a worker's
  // --thread inside its attempt's worktree.
  std::function<std::string(const FlagValues&)> fallback;
  // A word an integer flag takes besides numbers ("latest"); the command
  // reads it with String().
  std::string int_word;
};

// What the frame does when a command's connection to a database server
// breaks before the commit of the transaction under way (nothing of that
// transaction was saved). Every command of the programs declares it.
enum class LostConnection {
  Undeclared,  // taken as Report
  // One transaction, or idempotent by construction (running it twice leaves
  // what running it once does): run again whole on a new connection, unless
  // it printed something already.
  RunAgain,
  // Several transactions, or work beside the database that a second run
  // would not see: never run again whole, but "the connection broke; the
  // outcome is not known" (exit 50). Such a command reconnects between its
  // own transactions and goes on (store/reconnect.h), so this is what is
  // left when the server stays away.
  Report,
};

class Invocation;
class FlagValues;
using Action = std::function<Status(Invocation&)>;

struct Command {
  std::string name;
  std::string short_help;
  std::string long_help;                   // the root's description in the man page
  std::string examples;                    // lines of "# comment" and commands, shown in help and the man page
  bool hidden = false;                     // left out of help, suggestions, completion and the man page
  bool reads_only = false;                 // never creates the database (see Invocation::OpenDatabase)
  LostConnection lost_connection = LostConnection::Undeclared;
  // Acts on work that must exist already (a worker's claim, update, done):
  // never creates the database either, and says where to look instead.
  bool acts_on_existing = false;
  // When set and true for the parsed flags, the command answers in JSON as
  // under --json, its failures included (a flag such as --print json).
  std::function<bool(const FlagValues&)> asks_for_json;
  std::vector<FlagSpec> flags;             // this command only
  std::vector<FlagSpec> persistent_flags;  // this command and every descendant
  Action action;                           // empty for a command that only groups others
  std::vector<std::unique_ptr<Command>> children;
  Command* parent = nullptr;

  Command(std::string n, std::string help) : name(std::move(n)), short_help(std::move(help)) {}

  Command& Add(std::unique_ptr<Command> child);
  // Flag builders, chainable.
  Command& String(std::string flag, std::string help, std::string def = "", bool required = false);
  Command& Required(std::string flag, std::string help) { return String(std::move(flag), std::move(help), "", true); }
  Command& Bool(std::string flag, std::string help);
  Command& Int(std::string flag, std::string help, int64_t def = 0);
  Command& Int64(std::string flag, std::string help, int64_t def = 0);
  // A text flag whose value may span lines (a body, a reason, JSON).
  Command& Text(std::string flag, std::string help, bool required = false);
  Command& StringArray(std::string flag, std::string help, TextShape text = TextShape::OneLine);
  // -q/--quiet on a command that creates something: only the new id is
  // printed (see Invocation::EmitCreated).
  Command& Quiet(std::string help);
  Command& Examples(std::string text) {
    examples = std::move(text);
    return *this;
  }
  // Gives the local flag `flag` its fixed vocabulary (see FlagSpec).
  Command& Choices(std::string_view flag, const std::vector<std::string>& words, ChoiceRule rule,
                   std::string refusal = "");
  // The flag of that name declared on this command.
  FlagSpec* LocalFlag(std::string_view name);

  bool Runnable() const { return static_cast<bool>(action); }
  // "inbox send"
  std::string Path() const;
  // The path below the root: "send", "run init".
  std::string NameBelowRoot() const;
  const Command* Root() const;
  // Local flags first, then persistent flags of this command and its
  // ancestors (a nearer declaration hides a farther one of the same name).
  const FlagSpec* LookupFlag(std::string_view name) const;
  // Local flags, then inherited persistent flags, the nearest declaration of
  // a name only (help is not among them).
  std::vector<const FlagSpec*> VisibleFlags() const;
};

// Calls fn on every command of the tree, the root first.
void ForEachCommand(Command& root, const std::function<void(Command&)>& fn);
void ForEachCommand(const Command& root, const std::function<void(const Command&)>& fn);

// Where a flag's value came from.
enum class ValueSource { Default, Environment, CommandLine };

// Parsed values of every flag visible on the selected command.
class FlagValues {
 public:
  void Set(const FlagSpec& flag, std::string value);  // value already validated
  void SetDefault(const FlagSpec& flag);
  void SetFromEnvironment(const FlagSpec& flag, std::string value);  // a default that does not count as given
  bool Changed(std::string_view name) const;  // given on the command line
  ValueSource Source(std::string_view name) const;
  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  int64_t GetInt(std::string_view name) const;
  const std::vector<std::string>& GetStrings(std::string_view name) const;

 private:
  struct Value {
    FlagType type = FlagType::String;
    std::string text;
    std::vector<std::string> list;
    ValueSource source = ValueSource::Default;
  };
  std::map<std::string, Value, std::less<>> values_;
};

class Invocation {
 public:
  Invocation(const Command& command, const FlagValues& flags, std::ostream& out, std::ostream& err,
             const Terminal& terminal = {})
      : command_(command), flags_(flags), out_(out), err_(err), terminal_(terminal) {}

  const Command& command() const { return command_; }
  const FlagValues& flags() const { return flags_; }
  std::string String(std::string_view name) const { return flags_.GetString(name); }
  bool Bool(std::string_view name) const { return flags_.GetBool(name); }
  int64_t Int(std::string_view name) const { return flags_.GetInt(name); }
  const std::vector<std::string>& Strings(std::string_view name) const { return flags_.GetStrings(name); }
  bool Changed(std::string_view name) const { return flags_.Changed(name); }

  bool json() const { return flags_.GetBool("json") || (command_.asks_for_json && command_.asks_for_json(flags_)); }
  // The database this command works on, and why (found once per command).
  const DatabaseLocation& Database() const;
  std::string db_target() const { return Database().target; }
  // The shared database, opened (and created) for this command. A command
  // that only reads creates nothing: where no file is, it says "no database
  // at PATH" on standard error (not under --json, whose envelope answers)
  // and works on an empty database in memory, so it answers as it would for
  // an empty one.
  Result<db::Db> OpenDatabase() const;

  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }
  const Terminal& terminal() const { return terminal_; }
  // A person reads standard output: a terminal (or --color=always, for a
  // pager that shows colours), and no --json.
  bool TerminalView() const;
  // Colours for standard output: --color=auto (the default) colours a
  // terminal unless NO_COLOR is set or TERM=dumb; always and never say so;
  // --no-color is never.
  Style OutputStyle() const;
  // Writes text to standard output; a failed write is the command's error.
  Status Print(std::string_view text);
  // The command's result: a success envelope with `data` under --json,
  // otherwise the text lines.
  Status Emit(const protocol::Data& data, std::string_view text);
  // As Emit, but a person at a terminal gets the view `terminal_view` draws
  // instead of the text lines.
  Status Emit(const protocol::Data& data, std::string_view text, const std::function<std::string()>& terminal_view);
  // As Emit, but under -q/--quiet (and no --json) only the new id and a
  // newline, for `id=$(... -q)`.
  Status EmitCreated(const protocol::Data& data, std::string_view text, std::string_view new_id);

 private:
  const Command& command_;
  const FlagValues& flags_;
  std::ostream& out_;
  std::ostream& err_;
  Terminal terminal_;
  mutable std::optional<DatabaseLocation> database_;
};

}  // namespace cli
