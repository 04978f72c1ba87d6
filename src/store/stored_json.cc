/*
 * Builds and checks the JSON text kept in the database. JsonMap holds its members already encoded,
 * so Marshal only joins them. Text that arrives as JSON takes one of two paths: validation
 * compacts it and keeps the spelling of its numbers and escapes, while SetDecoded repairs it with
 * DecodableJson, parses it and writes the tree out anew.
 */
#include "store/stored_json.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/strings.h"
#include "protocol/json_writer.h"

namespace store {

std::string EncodeJsonString(std::string_view s) { return protocol::HtmlSafeJsonString(s); }

namespace {

// The value of four hexadecimal digits at s[i], if there are four.
bool Hex4(std::string_view s, size_t i, uint32_t* value) {
  if (i + 4 > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
  }
  *value = v;
  return true;
}

bool IsSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

}  // namespace

std::string DecodableJson(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t rune = 0;
      size_t len = DecodeRune(s, i, &rune);
      // A length of 0 marks an invalid byte. Only that byte is skipped, so a valid character right
      // after it is still decoded.
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    // Inside a string, an escaped quote never reaches this toggle, because its backslash takes it
    // along further down.
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    uint32_t u = 0, low = 0;
    if (s.substr(i + 1, 1) == "u" && Hex4(s, i + 2, &u) && IsSurrogate(u)) {
      bool paired =
          u < 0xDC00 && s.substr(i + 6, 2) == "\\u" && Hex4(s, i + 8, &low) && low >= 0xDC00 && IsSurrogate(low);
      if (paired) {
        out.append(s.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    out.append(s.substr(i, 2));  // any other escape, copied whole
    i += 2;
  }
  return out;
}

namespace {

// Encodes a decoded generic value: object keys in byte order (the map of
// nlohmann::json is ordered by std::string), every number through a double.
bool EncodeGeneric(const nlohmann::json& v, std::string* out) {
  // Recurses through arrays and objects. On false, out may already hold part of the text, so the
  // caller must throw it away.
  switch (v.type()) {
    case nlohmann::json::value_t::null: *out += "null"; return true;
    case nlohmann::json::value_t::boolean: *out += v.get<bool>() ? "true" : "false"; return true;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      // Integers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992.
      // Infinity and NaN have no JSON form and fail the whole value.
      double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      *out += protocol::FormatJsonNumber(d);
      return true;
    }
    case nlohmann::json::value_t::string: *out += EncodeJsonString(v.get_ref<const std::string&>()); return true;
    case nlohmann::json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out->push_back(',');
        first = false;
        if (!EncodeGeneric(item, out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case nlohmann::json::value_t::object: {
      out->push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out->push_back(',');
        first = false;
        *out += EncodeJsonString(key);
        out->push_back(':');
        if (!EncodeGeneric(item, out)) return false;
      }
      out->push_back('}');
      return true;
    }
    default: return false;
  }
}

}  // namespace

// Setting a key again replaces its earlier value, whichever setter wrote it.
JsonMap& JsonMap::Set(std::string key, std::string_view text) {
  members_[std::move(key)] = EncodeJsonString(text);
  return *this;
}

JsonMap& JsonMap::SetInt(std::string key, int64_t value) {
  members_[std::move(key)] = std::to_string(value);
  return *this;
}

JsonMap& JsonMap::SetBool(std::string key, bool value) {
  members_[std::move(key)] = value ? "true" : "false";
  return *this;
}

JsonMap& JsonMap::SetStrings(std::string key, const std::vector<std::string>& values) {
  members_[std::move(key)] = MarshalJson(values);
  return *this;
}

// Stores the text of value as it is now; later changes to value do not show up here.
JsonMap& JsonMap::SetMap(std::string key, const JsonMap& value) {
  members_[std::move(key)] = value.Marshal();
  return *this;
}

bool JsonMap::SetDecoded(std::string key, std::string_view json) {
  std::string text = DecodableJson(json);
  // The last argument turns exceptions off, so bad text comes back as a discarded value.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return false;
  std::string encoded;
  if (!EncodeGeneric(parsed, &encoded)) return false;
  // Assigned last, so a failure above leaves an earlier value of the key in place.
  members_[std::move(key)] = std::move(encoded);
  return true;
}

// Values are pasted in without escaping because the setters have encoded them. Set("b", "x") and
// SetInt("a", 1) give {"a":1,"b":"x"}; an empty map gives {}.
std::string JsonMap::Marshal() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members_) {
    if (!first) out.push_back(',');
    first = false;
    out += EncodeJsonString(key);
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
  return out;
}

std::string MarshalJson(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out += EncodeJsonString(values[i]);
  }
  out.push_back(']');
  return out;
}

std::string NormalizeJson(std::string_view value) {
  if (IsBlank(value)) return "{}";
  return std::string(value);
}

Result<std::string> ValidateAndNormalizeJson(std::string_view field, std::string_view value) {
  std::string normalized = NormalizeJson(value);
  std::string compact;
  // Blank input has become {} by now and passes.
  if (!CompactJson(normalized, &compact)) {
    return Fail(KindError(ErrorKind::InvalidInput, std::string(field) + " must be valid JSON"));
  }
  return compact;
}

Result<std::string> ValidateAndNormalizeJsonDefault(std::string_view field, std::string_view value,
                                                    std::string_view fallback) {
  std::string_view v = TrimSpace(value);
  // The fallback is returned unchecked and not compacted, so the caller must pass text that is fit
  // to store.
  if (v.empty()) return std::string(fallback);
  std::string compact;
  if (!CompactJson(v, &compact))
    return Fail(KindError(ErrorKind::InvalidInput, std::string(field) + " must be valid JSON"));
  return compact;
}

}  // namespace store
