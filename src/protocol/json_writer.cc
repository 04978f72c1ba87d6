#include "protocol/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/json_text.h"
#include "base/strings.h"

namespace protocol {

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  String(key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  static const char* kHex = "0123456789abcdef";
  out_.push_back('"');
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xF]);
        } else {
          out_.push_back(ch);  // <, >, & and bad UTF-8 are handled on output
        }
    }
  }
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  out_ += FormatJsonNumber(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  if (json.empty()) return Null();
  std::string compact;
  if (!CompactJson(json, &compact)) return String(json);
  BeforeValue();
  out_ += compact;
  return *this;
}

JsonWriter& JsonWriter::Written(std::string_view compact) {
  BeforeValue();
  out_ += compact;
  return *this;
}

std::string FormatJsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  double abs = std::fabs(value);
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  // The shortest digits that read back the same, always taken from the
  // scientific form: a fixed conversion would print every exact digit of a
  // large value (12345678901234567168) instead of padding the shortest
  // digits with zeros (12345678901234567000).
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  size_t e = s.find('e');
  if (exp) {
    size_t n = s.size();  // e-07 -> e-7
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  std::string sign = s[0] == '-' ? "-" : "";
  std::string digits;
  for (size_t i = sign.size(); i < e; ++i)
    if (s[i] != '.') digits.push_back(s[i]);
  int exponent = std::stoi(s.substr(e + 1));
  int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

void Data::SetString(std::string key, std::string_view value) {
  JsonWriter w;
  w.String(value);
  members_[std::move(key)] = w.Take();
}

void Data::SetInt(std::string key, int64_t value) { members_[std::move(key)] = std::to_string(value); }

void Data::SetBool(std::string key, bool value) { members_[std::move(key)] = value ? "true" : "false"; }

std::string SuccessJson(std::string_view command, const Data& data) {
  JsonWriter w;
  w.BeginObject().Key("ok").Bool(true).Field("command", command);
  if (!data.empty()) {
    w.Key("data").BeginObject();
    for (const auto& [key, json] : data.members()) {
      w.Key(key);
      w.Written(json);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::string ErrorJson(std::string_view code, std::string_view message) {
  JsonWriter w;
  w.BeginObject().Key("ok").Bool(false).Key("error").BeginObject();
  w.Field("code", code).Field("message", message);
  w.EndObject().EndObject();
  return w.Take();
}

namespace {

void Newline(std::string* out, int depth) {
  out->push_back('\n');
  out->append(static_cast<size_t>(depth) * 2, ' ');
}

// Copies the string token starting at s[i] == '"', applying the output escapes.
void CopyString(std::string_view s, size_t& i, std::string* out) {
  out->push_back('"');
  ++i;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      out->push_back('"');
      ++i;
      return;
    }
    if (c == '\\' && i + 1 < s.size()) {
      out->push_back(c);
      out->push_back(s[i + 1]);
      i += 2;
      continue;
    }
    switch (c) {
      case '<': *out += "\\u003c"; ++i; continue;
      case '>': *out += "\\u003e"; ++i; continue;
      case '&': *out += "\\u0026"; ++i; continue;
      default: break;
    }
    uint32_t rune = 0;
    size_t len = DecodeRune(s, i, &rune);
    if (len == 0) {
      *out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028) {
      *out += "\\u2028";
      i += len;
    } else if (rune == 0x2029) {
      *out += "\\u2029";
      i += len;
    } else {
      out->append(s.substr(i, len));
      i += len;
    }
  }
}

}  // namespace

std::string HtmlSafeJsonString(std::string_view text) {
  JsonWriter w;
  w.String(text);
  const std::string& quoted = w.str();
  std::string out;
  out.reserve(quoted.size() + 8);
  size_t i = 0;
  CopyString(quoted, i, &out);
  return out;
}

std::string IndentForOutput(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2 + 1);
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    switch (c) {
      case '"':
        CopyString(s, i, &out);
        continue;
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        if (i + 1 < s.size() && s[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          i += 2;
          continue;
        }
        out.push_back(c);
        Newline(&out, ++depth);
        break;
      }
      case '}':
      case ']':
        Newline(&out, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        Newline(&out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
    ++i;
  }
  out.push_back('\n');
  return out;
}

Status WriteJsonDocument(std::ostream& out, std::string_view compact_document) {
  std::string text = IndentForOutput(compact_document);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return Fail(NewError("write output: stream error"));
  return {};
}

}  // namespace protocol
