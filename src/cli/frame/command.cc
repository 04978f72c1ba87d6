#include "cli/frame/command.h"

#include "base/strings.h"
#include "cli/frame/flag_parse.h"
#include "db/target.h"

namespace cli {

// Returns this command, not the child, so chained calls add siblings. The child keeps a raw
// pointer back, so a command must stay at its address once it has children.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent = this;
  children.push_back(std::move(child));
  return *this;
}

namespace {

FlagSpec NewFlag(std::string name, FlagType type, std::string def, std::string help, bool required = false) {
  FlagSpec f;
  f.name = std::move(name);
  f.type = type;
  f.default_value = std::move(def);
  f.help = std::move(help);
  f.required = required;
  return f;
}

}  // namespace

Command& Command::String(std::string flag, std::string help, std::string def, bool required) {
  flags.push_back(NewFlag(std::move(flag), FlagType::String, std::move(def), std::move(help), required));
  return *this;
}

Command& Command::Bool(std::string flag, std::string help) {
  flags.push_back(NewFlag(std::move(flag), FlagType::Bool, "false", std::move(help)));
  return *this;
}

Command& Command::Int(std::string flag, std::string help, int64_t def) {
  flags.push_back(NewFlag(std::move(flag), FlagType::Int, std::to_string(def), std::move(help)));
  return *this;
}

Command& Command::Int64(std::string flag, std::string help, int64_t def) {
  flags.push_back(NewFlag(std::move(flag), FlagType::Int64, std::to_string(def), std::move(help)));
  return *this;
}

Command& Command::Text(std::string flag, std::string help, bool required) {
  String(std::move(flag), std::move(help), "", required);
  // back() is the flag String has just appended; nothing may be added in between.
  flags.back().text = TextShape::FreeText;
  return *this;
}

Command& Command::StringArray(std::string flag, std::string help, TextShape text) {
  flags.push_back(NewFlag(std::move(flag), FlagType::StringArray, "", std::move(help)));
  flags.back().text = text;
  return *this;
}

Command& Command::Quiet(std::string help) {
  Bool("quiet", std::move(help));
  flags.back().shorthand = 'q';
  return *this;
}

// Call it after the builder that declares the flag: a name that is not among the local flags, a
// persistent one included, changes nothing.
Command& Command::Choices(std::string_view flag, const std::vector<std::string>& words, ChoiceRule rule,
                          std::string refusal) {
  FlagSpec* f = LocalFlag(flag);
  if (f) {
    f->choices = words;
    f->choice_rule = rule;
    f->refusal = std::move(refusal);
  }
  return *this;
}

// The pointer leads into the flags vector, so adding another flag may leave it dangling.
FlagSpec* Command::LocalFlag(std::string_view flag) {
  for (auto& f : flags)
    if (f.name == flag) return &f;
  return nullptr;
}

// Walks from this command to the root and skips names already taken, so the nearest declaration
// wins. LookupFlag must keep the same order, or a listed flag and the one found by name could
// differ. The pointers last only while the tree's flag vectors stay unchanged.
std::vector<const FlagSpec*> Command::VisibleFlags() const {
  std::vector<const FlagSpec*> out;
  auto seen = [&](const std::string& n) {
    for (const FlagSpec* f : out)
      if (f->name == n) return true;
    return false;
  };
  for (const auto& f : flags) out.push_back(&f);
  for (const Command* p = this; p; p = p->parent)
    for (const auto& f : p->persistent_flags)
      if (!seen(f.name)) out.push_back(&f);
  return out;
}

// fn runs before the children are walked, so children it adds to its own command are visited too.
// Adding to an ancestor could invalidate the loop running there.
void ForEachCommand(Command& root, const std::function<void(Command&)>& fn) {
  fn(root);
  for (auto& child : root.children) ForEachCommand(*child, fn);
}

void ForEachCommand(const Command& root, const std::function<void(const Command&)>& fn) {
  fn(root);
  // A const unique_ptr still yields a non-const Command. Without the cast, both overloads would
  // fit and the call would be ambiguous.
  for (const auto& child : root.children) ForEachCommand(static_cast<const Command&>(*child), fn);
}

std::string Command::Path() const { return parent ? parent->Path() + " " + name : name; }

// The root contributes an empty string, and the test for it avoids a leading space: below the
// root, "run" gives "run" and its child "init" gives "run init".
std::string Command::NameBelowRoot() const {
  if (!parent) return "";
  std::string above = parent->NameBelowRoot();
  return above.empty() ? name : above + " " + name;
}

const Command* Command::Root() const { return parent ? parent->Root() : this; }

const FlagSpec* Command::LookupFlag(std::string_view flag) const {
  for (const auto& f : flags)
    if (f.name == flag) return &f;
  for (const Command* c = this; c; c = c->parent)
    for (const auto& f : c->persistent_flags)
      if (f.name == flag) return &f;
  return nullptr;
}

// A repeated flag keeps its last text, while an array also collects each value: a then b gives
// text "b" and list {a, b}.
void FlagValues::Set(const FlagSpec& flag, std::string value) {
  Value& v = values_[flag.name];
  if (flag.type == FlagType::StringArray) {
    // Tests the source before it is updated below, so the first value from the command line clears
    // the list and later ones append.
    if (v.source != ValueSource::CommandLine) v.list.clear();
    v.list.push_back(value);
  }
  v.type = flag.type;
  v.text = std::move(value);
  v.source = ValueSource::CommandLine;
}

// Leaves the source as it is, so it must run before Set or SetFromEnvironment; afterwards it would
// replace their text but keep their source.
void FlagValues::SetDefault(const FlagSpec& flag) {
  Value& v = values_[flag.name];
  v.type = flag.type;
  v.text = flag.default_value;
}

void FlagValues::SetFromEnvironment(const FlagSpec& flag, std::string value) {
  Value& v = values_[flag.name];
  v.type = flag.type;
  v.text = std::move(value);
  v.source = ValueSource::Environment;
}

bool FlagValues::Changed(std::string_view name) const { return Source(name) == ValueSource::CommandLine; }

ValueSource FlagValues::Source(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? ValueSource::Default : it->second.source;
}

std::string FlagValues::GetString(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second.text;
}

// An absent flag or text that does not parse reads as false, so callers can ask for a flag the
// tree lacks.
bool FlagValues::GetBool(std::string_view name) const {
  auto it = values_.find(name);
  bool value = false;
  std::string ignored;
  return it != values_.end() && ParseFlagBool(it->second.text, &value, &ignored) && value;
}

int64_t FlagValues::GetInt(std::string_view name) const {
  auto it = values_.find(name);
  int64_t value = 0;
  std::string ignored;
  if (it == values_.end() || !ParseFlagInt(it->second.text, &value, &ignored)) return 0;
  return value;
}

const std::vector<std::string>& FlagValues::GetStrings(std::string_view name) const {
  // Static, because the caller gets a reference that must outlive this call.
  static const std::vector<std::string> kEmpty;
  auto it = values_.find(name);
  return it == values_.end() ? kEmpty : it->second.list;
}

const DatabaseLocation& Invocation::Database() const {
  // Kept after the first search, so `exists` still tells how things stood then, even once the file
  // has been created.
  if (!database_) database_ = LocateDatabase(flags_);
  return *database_;
}

Result<db::Db> Invocation::OpenDatabase() const {
  for (const auto& f : command_.flags) {
    if (f.blank_refusal.empty() || !(f.required || flags_.Changed(f.name))) continue;
    if (IsBlank(flags_.GetString(f.name))) return Fail(KindError(ErrorKind::InvalidInput, f.blank_refusal));
  }
  const DatabaseLocation& location = Database();
  if ((command_.reads_only || command_.acts_on_existing) && !location.exists) {
    // A worker in the wrong directory must not get a new, empty database
    // of its own and take "no work" for an answer. Under --json the
    // envelope answers alone.
    if (!json()) {
      err_ << "no database at " << db::ShownTarget(location.target);
      if (command_.acts_on_existing) err_ << "; run `" << command_.Root()->name << " where`";
      err_ << "\n";
      err_.flush();
    }
    return db::OpenDatabase(":memory:");
  }
  return db::OpenDatabase(location.target, command_.Root()->name);
}

Status Invocation::Print(std::string_view text) {
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed before the test so that a failure of buffered output shows here.
  out_.flush();
  if (!out_) return Fail(NewError("write output: stream error"));
  return {};
}

Status Invocation::Emit(const protocol::Data& data, std::string_view text) {
  if (json()) return protocol::WriteJsonDocument(out_, protocol::SuccessJson(command_.NameBelowRoot(), data));
  return Print(text);
}

Status Invocation::Emit(const protocol::Data& data, std::string_view text,
                        const std::function<std::string()>& terminal_view) {
  // The view is drawn only when it will be printed. Under JSON TerminalView is false, so the
  // envelope wins.
  if (TerminalView()) return Print(terminal_view());
  return Emit(data, text);
}

Status Invocation::EmitCreated(const protocol::Data& data, std::string_view text, std::string_view new_id) {
  if (!json() && flags_.GetBool("quiet")) return Print(std::string(new_id) + "\n");
  return Emit(data, text);
}

namespace {

std::string ColourWhen(const FlagValues& flags) {
  // Comes before --color, so --no-color with --color=always gives "never".
  if (flags.GetBool("no-color")) return "never";
  return std::string(TrimSpace(flags.GetString("color")));
}

}  // namespace

// --no-color on a terminal still gets the terminal view, only without colours.
bool Invocation::TerminalView() const {
  return !json() && (terminal_.stdout_is_terminal || ColourWhen(flags_) == "always");
}

Style Invocation::OutputStyle() const {
  const std::string when = ColourWhen(flags_);
  // "always" overrides both terminal tests. "auto", a blank or another word needs a terminal that
  // allows colour.
  bool colour = when == "always" || (when != "never" && terminal_.stdout_is_terminal && terminal_.colour_allowed);
  return Style(colour ? Colours::On : Colours::Off);
}

}  // namespace cli
