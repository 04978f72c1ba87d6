// JSON that the store writes into its columns and events: compact, object
// keys in byte order, <, > and & escaped as \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace store {

// An object for stored JSON: members are encoded as they are set and come
// out compact, with keys in byte order, <, > and & escaped as \u003c, \u003e
// and \u0026.
class JsonMap {
 public:
  JsonMap& Set(std::string key, std::string_view text);
  JsonMap& SetInt(std::string key, int64_t value);
  JsonMap& SetBool(std::string key, bool value);
  JsonMap& SetStrings(std::string key, const std::vector<std::string>& values);
  JsonMap& SetMap(std::string key, const JsonMap& value);
  // Decodes stored JSON into a generic value and encodes it again (sorted
  // keys, numbers through a double). Returns false and sets nothing when the
  // text does not parse.
  bool SetDecoded(std::string key, std::string_view json);

  std::string Marshal() const;

 private:
  std::map<std::string, std::string> members_;  // key -> encoded value
};

std::string MarshalJson(const std::vector<std::string>& values);
// A JSON string literal as MarshalJson writes it.
std::string EncodeJsonString(std::string_view text);
// Stored JSON made acceptable to the generic decoder. Validation lets
// invalid UTF-8 and unpaired surrogate escapes through inside strings; the
// decoder would reject the whole document, so they become U+FFFD (one per
// invalid byte or unpaired escape) and a value accepted when it was stored
// still decodes later.
std::string DecodableJson(std::string_view json);

// "{}" for empty or blank text, else the text as given.
std::string NormalizeJson(std::string_view value);
// Compact JSON, or "invalid input: <field> must be valid JSON".
Result<std::string> ValidateAndNormalizeJson(std::string_view field, std::string_view value);
// Trimmed; blank gives `fallback`; otherwise compact JSON or invalid input.
Result<std::string> ValidateAndNormalizeJsonDefault(std::string_view field, std::string_view value,
                                                    std::string_view fallback);

}  // namespace store
