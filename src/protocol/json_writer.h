// JSON output. JsonWriter builds compact JSON in declared member order;
// WriteJsonDocument indents a document by two spaces, escapes <, >, &, U+2028 and
// U+2029 inside strings, replaces invalid UTF-8 with U+FFFD and ends with a
// newline. Envelopes put their `data` members in byte order of keys.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace protocol {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Embeds JSON text as a value. Empty text becomes null; text that is not
  // valid JSON is embedded as a string so the document stays valid.
  JsonWriter& Raw(std::string_view json);
  // Embeds a value that a JsonWriter produced, unchanged. Its raw parts were
  // validated when they were written; validating the whole again would turn
  // a stored document that is near the nesting limit into a string merely
  // because of the containers around it.
  JsonWriter& Written(std::string_view compact);

  // Shorthands for object members.
  JsonWriter& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JsonWriter& FieldInt(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JsonWriter& FieldRaw(std::string_view key, std::string_view json) { return Key(key).Raw(json); }
  // Only when non-empty (members "left out when empty").
  JsonWriter& FieldOmitEmpty(std::string_view key, std::string_view value) {
    return value.empty() ? *this : Field(key, value);
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Writes a number the way a double is printed in JSON output: shortest form
// that reads back the same, exponent form only below 1e-6 or from 1e21 on.
std::string FormatJsonNumber(double value);

// The members of an envelope's `data`: key -> compact JSON of the value.
class Data {
 public:
  void SetJson(std::string key, std::string compact_json) { members_[std::move(key)] = std::move(compact_json); }
  void SetString(std::string key, std::string_view value);
  void SetInt(std::string key, int64_t value);
  void SetBool(std::string key, bool value);
  void SetNull(std::string key) { members_[std::move(key)] = "null"; }
  bool empty() const { return members_.empty(); }
  const std::map<std::string, std::string>& members() const { return members_; }

 private:
  std::map<std::string, std::string> members_;  // std::string orders by bytes
};

// Compact text of the object `data` is, as a success envelope holds it.
std::string DataJson(const Data& data);
// Compact text of a success envelope {"ok":true,"command":...,"data":{...}}.
std::string SuccessJson(std::string_view command, const Data& data);
// Compact text of an error envelope {"ok":false,"error":{"code":...,"message":...}}.
std::string ErrorJson(std::string_view code, std::string_view message);

// A JSON string literal of `text` with the output escapes applied (<, >, &,
// U+2028, U+2029 escaped; invalid UTF-8 as U+FFFD), for JSON that is stored.
std::string HtmlSafeJsonString(std::string_view text);

// Indents and escapes a compact document for output, with the final newline.
std::string IndentForOutput(std::string_view compact);

// Writes one document; returns an error when the stream fails.
Status WriteJsonDocument(std::ostream& out, std::string_view compact_document);

}  // namespace protocol
