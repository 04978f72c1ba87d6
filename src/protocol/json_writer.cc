/*
 * Builds compact JSON and then turns it into the indented form that is printed. JsonWriter appends
 * to one string and keeps a flag per open container to place commas; Data stores members already
 * encoded, which the envelope functions splice in as they are. A second pass, Indent, walks the
 * finished text and leaves string tokens to CopyString, which escapes HTML characters and replaces
 * bad UTF-8 and lone surrogates. That pass does not parse or validate, so it relies on compact,
 * well-formed input.
 */
#include "protocol/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/json_text.h"
#include "base/strings.h"

namespace protocol {

// Runs before each value. The top of first_ is true until its container has an element, so in
// [1,2] only the 2 gets a comma. A value after a key gets none, since the key has already placed
// it.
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

// Needs a matching BeginObject, as it pops that call's flag and uncovers the parent's.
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

// Writing the key as a string gives it the comma and the escapes; after_key_ is set afterwards so
// that it applies to the value, not to the key.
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
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character below.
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

// Keeps the document valid for any input: empty text becomes null, and text that does not compact
// as JSON becomes a string. Null and String call BeforeValue themselves, so it is called here only
// on the last path; twice would add a stray comma.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  if (json.empty()) return Null();
  std::string compact;
  if (!CompactJson(json, &compact)) return String(json);
  BeforeValue();
  out_ += compact;
  return *this;
}

// Trusts the caller to pass one complete, compact JSON value, as nothing is checked here.
JsonWriter& JsonWriter::Written(std::string_view compact) {
  BeforeValue();
  out_ += compact;
  return *this;
}

std::string FormatJsonNumber(double value) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(value)) return "null";
  double abs = std::fabs(value);
  // Zero is excluded because it would otherwise fall under the 1e-6 bound and print with an
  // exponent.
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
    // Only negative exponents can have a padding zero here, since positive ones start at 21.
    size_t n = s.size();  // e-07 -> e-7
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  std::string sign = s[0] == '-' ? "-" : "";
  std::string digits;
  for (size_t i = sign.size(); i < e; ++i)
    if (s[i] != '.') digits.push_back(s[i]);
  int exponent = std::stoi(s.substr(e + 1));
  // For 1234.5 the digits are 12345 and the exponent 3, so point is 4 and the last branch splits
  // them. For 0.00012 the digits are 12 and point is -3, giving "0." plus three zeros plus 12. For
  // 1500, 15 is padded with two zeros.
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

// Members are kept as finished JSON, so the value is quoted and escaped now; setting a key again
// replaces its value.
void Data::SetString(std::string key, std::string_view value) {
  JsonWriter w;
  w.String(value);
  members_[std::move(key)] = w.Take();
}

void Data::SetInt(std::string key, int64_t value) { members_[std::move(key)] = std::to_string(value); }

void Data::SetBool(std::string key, bool value) { members_[std::move(key)] = value ? "true" : "false"; }

std::string DataJson(const Data& data) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [key, json] : data.members()) {
    w.Key(key);
    // Already encoded; String would quote it a second time.
    w.Written(json);
  }
  w.EndObject();
  return w.Take();
}

std::string SuccessJson(std::string_view command, const Data& data) {
  JsonWriter w;
  w.BeginObject().Key("ok").Bool(true).Field("command", command);
  // Without members the "data" key is left out rather than written as an empty object.
  if (!data.empty()) w.Key("data").Written(DataJson(data));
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

// Where the output pass writes: a string, or a stream that the text goes to
// in slices, so that a document is never held twice at full size.
class Output {
 public:
  explicit Output(std::ostream* stream = nullptr) : stream_(stream) {}
  void Put(char c) { text_.push_back(c); }
  void Append(std::string_view s) { text_.append(s); }
  void Newline(int depth) {
    text_.push_back('\n');
    text_.append(static_cast<size_t>(depth) * 2, ' ');
  }
  // Hands what has gathered to the stream once it is large enough.
  void Spill(size_t at_least = 1 << 16) {
    // Without a stream the text just gathers for the caller to take. A threshold of 0 writes
    // whatever is left.
    if (!stream_ || text_.size() < at_least) return;
    stream_->write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
  }
  std::string& text() { return text_; }

 private:
  std::ostream* stream_;
  std::string text_;
};

// The UTF-16 unit of a \u escape at s[i] == '\\', if it is one.
bool EscapedUnit(std::string_view s, size_t i, uint32_t* unit) {
  // An escape takes six bytes, and checking that first keeps the reads below inside the text.
  if (i + 6 > s.size() || s[i + 1] != 'u') return false;
  uint32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *unit = v;
  return true;
}

// The length of the escape at s[i] == '\\' to copy, or 0 when it is an
// escaped UTF-16 surrogate without its partner: the grammar allows one, but
// strict decoders refuse the whole document, so it prints as \ufffd like
// invalid UTF-8 does.
size_t EscapeToCopy(std::string_view s, size_t i) {
  uint32_t unit = 0, low = 0;
  if (!EscapedUnit(s, i, &unit) || unit < 0xD800 || unit > 0xDFFF) return 2;
  if (unit <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && EscapedUnit(s, i + 6, &low) && low >= 0xDC00 &&
      low <= 0xDFFF)
    return 12;
  return 0;
}

// Copies the string token starting at s[i] == '"', applying the output escapes.
void CopyString(std::string_view s, size_t& i, Output& out) {
  out.Put('"');
  ++i;
  while (i < s.size()) {
    // Spilling inside the loop lets even one very long string leave in slices.
    out.Spill();
    char c = s[i];
    if (c == '"') {
      out.Put('"');
      ++i;
      return;
    }
    if (c == '\\' && i + 1 < s.size()) {
      size_t len = EscapeToCopy(s, i);
      if (len == 0) {
        out.Append("\\ufffd");
        i += 6;
      } else {
        out.Append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '<': out.Append("\\u003c"); ++i; continue;
      case '>': out.Append("\\u003e"); ++i; continue;
      case '&': out.Append("\\u0026"); ++i; continue;
      default: break;
    }
    uint32_t rune = 0;
    size_t len = DecodeRune(s, i, &rune);
    if (len == 0) {
      out.Append("\\ufffd");
      // Skips a single byte, so decoding resumes at the next one and each undecodable byte gets
      // its own replacement.
      ++i;
    } else if (rune == 0x2028) {
      // U+2028 and U+2029 are legal in JSON strings but ended a line in older JavaScript.
      out.Append("\\u2028");
      i += len;
    } else if (rune == 0x2029) {
      out.Append("\\u2029");
      i += len;
    } else {
      out.Append(s.substr(i, len));
      i += len;
    }
  }
}

void Indent(std::string_view s, Output& out) {
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    out.Spill();
    char c = s[i];
    switch (c) {
      // CopyString leaves i after the closing quote, so the increment below is skipped, and braces
      // or commas inside strings never affect the layout.
      case '"': CopyString(s, i, out); continue;
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        // An empty container stays on one line as {} or [] and leaves the depth alone.
        if (i + 1 < s.size() && s[i + 1] == close) {
          out.Put(c);
          out.Put(close);
          i += 2;
          continue;
        }
        out.Put(c);
        out.Newline(++depth);
        break;
      }
      case '}':
      case ']':
        // The depth drops before the line break, so the closing bracket lines up with the line
        // that opened it.
        out.Newline(--depth);
        out.Put(c);
        break;
      case ',':
        out.Put(',');
        out.Newline(depth);
        break;
      case ':': out.Append(": "); break;
      default: out.Put(c);
    }
    ++i;
  }
  out.Put('\n');
}

}  // namespace

std::string HtmlSafeJsonString(std::string_view text) {
  JsonWriter w;
  w.String(text);
  Output out;
  size_t i = 0;
  // The writer's text is one quoted token starting at 0, which is what CopyString expects; the
  // result keeps its quotes.
  CopyString(w.str(), i, out);
  return std::move(out.text());
}

std::string IndentForOutput(std::string_view s) {
  Output out;
  Indent(s, out);
  return std::move(out.text());
}

Status WriteJsonDocument(std::ostream& out, std::string_view compact_document) {
  Output sink(&out);
  Indent(compact_document, sink);
  sink.Spill(0);
  // Flushing before the check brings out write errors that buffering would still hide.
  out.flush();
  if (!out) return Fail(NewError("write output: stream error"));
  return {};
}

}  // namespace protocol
