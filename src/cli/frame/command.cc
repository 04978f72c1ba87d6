#include "cli/frame/command.h"

#include "cli/frame/flag_parse.h"

namespace cli {

Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent = this;
  children.push_back(std::move(child));
  return *this;
}

Command& Command::String(std::string flag, std::string help, std::string def, bool required) {
  flags.push_back(FlagSpec{std::move(flag), FlagType::String, std::move(def), std::move(help), required});
  return *this;
}

Command& Command::Bool(std::string flag, std::string help) {
  flags.push_back(FlagSpec{std::move(flag), FlagType::Bool, "false", std::move(help), false});
  return *this;
}

Command& Command::Int(std::string flag, std::string help, int64_t def) {
  flags.push_back(FlagSpec{std::move(flag), FlagType::Int, std::to_string(def), std::move(help), false});
  return *this;
}

Command& Command::Int64(std::string flag, std::string help, int64_t def) {
  flags.push_back(FlagSpec{std::move(flag), FlagType::Int64, std::to_string(def), std::move(help), false});
  return *this;
}

Command& Command::StringArray(std::string flag, std::string help) {
  flags.push_back(FlagSpec{std::move(flag), FlagType::StringArray, "", std::move(help), false});
  return *this;
}

std::string Command::Path() const { return parent ? parent->Path() + " " + name : name; }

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

void FlagValues::Set(const FlagSpec& flag, std::string value) {
  Value& v = values_[flag.name];
  if (flag.type == FlagType::StringArray) {
    if (!v.changed) v.list.clear();
    v.list.push_back(value);
  }
  v.type = flag.type;
  v.text = std::move(value);
  v.changed = true;
}

void FlagValues::SetDefault(const FlagSpec& flag) {
  Value& v = values_[flag.name];
  v.type = flag.type;
  v.text = flag.default_value;
}

bool FlagValues::Changed(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.changed;
}

std::string FlagValues::GetString(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second.text;
}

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
  static const std::vector<std::string> kEmpty;
  auto it = values_.find(name);
  return it == values_.end() ? kEmpty : it->second.list;
}

Status Invocation::Print(std::string_view text) {
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.flush();
  if (!out_) return Fail(NewError("write output: stream error"));
  return {};
}

Status Invocation::Emit(const protocol::Data& data, std::string_view text) {
  if (json()) return protocol::WriteJsonDocument(out_, protocol::SuccessJson(command_.NameBelowRoot(), data));
  return Print(text);
}

}  // namespace cli
