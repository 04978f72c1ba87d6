// The JSON writer and the output pass. The bytes are a program of writer
// calls: containers opened and closed, strings and keys of arbitrary bytes,
// integers, doubles, literals, raw JSON text and deeply nested raw arrays.
// Alongside, the document the calls describe is built as an nlohmann value.
// What must hold:
//   - the output document (IndentForOutput, WriteJsonDocument) parses, and
//     holds no raw <, >, &, U+2028 or U+2029;
//   - when every string was valid UTF-8 and every raw text valid JSON, it is
//     the described document exactly (doubles read back to the same value);
//   - raw text nested deeper than kMaxJsonDepth is embedded as a string,
//     text at the limit as the value itself (checked on the compact text:
//     indented, such a document is hundreds of megabytes);
//   - HtmlSafeJsonString of any bytes parses as one string.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "fuzz_check.h"
#include "protocol/json_writer.h"

namespace {

using Json = nlohmann::json;

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint64_t Word(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | Byte();
    return v;
  }
  std::string Text(size_t max_len) {
    size_t n = std::min<size_t>(Word(max_len > 255 ? 2 : 1) % (max_len + 1), size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

bool HasForbiddenRawBytes(const std::string& out) {
  if (out.find_first_of("<>&") != std::string::npos) return true;
  return out.find("\xE2\x80\xA8") != std::string::npos || out.find("\xE2\x80\xA9") != std::string::npos;
}

struct Model {
  Json root;
  std::vector<Json*> open;  // the containers being written, innermost last
  bool started = false;
  bool exact = true;  // false once a value's expected form is not known exactly

  // Where the next value of the model goes.
  Json* Slot(const std::string& key) {
    if (open.empty()) {
      started = true;
      return &root;
    }
    Json* c = open.back();
    if (c->is_array()) {
      c->push_back(nullptr);
      return &c->back();
    }
    Json* member = &(*c)[key];  // a repeated key: the last value counts
    *member = nullptr;
    return member;
  }
};

void CheckOutput(const std::string& compact, const Model& model) {
  std::string out = protocol::IndentForOutput(compact);
  std::ostringstream stream;
  FUZZ_CHECK(protocol::WriteJsonDocument(stream, compact).has_value());
  FUZZ_CHECK(stream.str() == out);
  FUZZ_CHECK(!out.empty() && out.back() == '\n');
  FUZZ_CHECK(!HasForbiddenRawBytes(out));
  Json parsed = Json::parse(out, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!parsed.is_discarded());
  if (model.exact) FUZZ_CHECK(parsed == model.root);
}

void CheckStringAlone(const std::string& s) {
  std::string literal = protocol::HtmlSafeJsonString(s);
  FUZZ_CHECK(!HasForbiddenRawBytes(literal));
  Json parsed = Json::parse(literal, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_string());
  if (ValidUtf8(s)) FUZZ_CHECK(parsed.get<std::string>() == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  protocol::JsonWriter w;
  Model model;
  bool deep_done = false;
  int ops = 0;
  while (!in.empty() && ops++ < 500 && !(model.started && model.open.empty())) {
    uint8_t byte = in.Byte();
    uint8_t op = byte % 10;
    // The deep raw arrays cost milliseconds: only the byte 9 itself asks
    // for them, its other residues write null.
    if (op == 9 && byte != 9) op = 7;
    std::string key;
    bool in_object = !model.open.empty() && model.open.back()->is_object();
    if (op == 2) {  // close the innermost container
      if (model.open.empty()) continue;
      if (in_object)
        w.EndObject();
      else
        w.EndArray();
      model.open.pop_back();
      continue;
    }
    if (in_object) {
      key = in.Text(16);
      w.Key(key);
      if (!ValidUtf8(key)) model.exact = false;
    }
    Json* slot = model.Slot(key);
    switch (op) {
      case 0:
      case 1:
        if (model.open.size() >= 64) op = 7;  // deep enough; the deep raw arrays go further
        if (op == 0) {
          w.BeginObject();
          *slot = Json::object();
          model.open.push_back(slot);
        } else if (op == 1) {
          w.BeginArray();
          *slot = Json::array();
          model.open.push_back(slot);
        } else {
          w.Null();
        }
        break;
      case 3: {
        std::string s = in.Text(64);
        w.String(s);
        *slot = s;
        if (!ValidUtf8(s)) model.exact = false;
        CheckStringAlone(s);
        break;
      }
      case 4: {
        auto v = static_cast<int64_t>(in.Word(8));
        w.Int(v);
        *slot = v;
        break;
      }
      case 5: {
        uint64_t bits = in.Word(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        w.Double(d);
        if (std::isfinite(d)) *slot = d;
        break;
      }
      case 6: {
        bool b = in.Byte() & 1;
        w.Bool(b);
        *slot = b;
        break;
      }
      case 7: w.Null(); break;
      case 8: {
        std::string raw = in.Text(512);
        w.Raw(raw);
        std::string compact;
        if (raw.empty()) break;  // null
        if (!CompactJson(raw, &compact)) {
          *slot = raw;
          if (!ValidUtf8(raw)) model.exact = false;
          break;
        }
        Json value = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) {
          model.exact = false;  // lone surrogate escapes or bad UTF-8 inside strings
          break;
        }
        *slot = std::move(value);
        break;
      }
      case 9: {
        if (deep_done) {
          w.Null();
          break;
        }
        deep_done = true;
        // Around the nesting limit: at it the value, past it a string.
        int depth = kMaxJsonDepth - 2 + static_cast<int>(in.Byte() % 5);
        std::string raw = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
        w.Raw(raw);
        if (depth > kMaxJsonDepth) {
          *slot = raw;
        } else {
          *slot = Json::array();
          Json* inner = slot;
          for (int i = 1; i < depth; ++i) {
            inner->push_back(Json::array());
            inner = &inner->back();
          }
        }
        break;
      }
    }
  }
  // Close what is still open, innermost first.
  while (!model.open.empty()) {
    if (model.open.back()->is_object())
      w.EndObject();
    else
      w.EndArray();
    model.open.pop_back();
  }
  if (!model.started) return 0;
  if (deep_done) {
    // Indented, ten thousand levels are some hundred megabytes of spaces:
    // the nesting is checked on the compact text instead.
    Json parsed = Json::parse(w.str(), nullptr, /*allow_exceptions=*/false);
    if (model.exact) FUZZ_CHECK(!parsed.is_discarded() && parsed == model.root);
    return 0;
  }
  CheckOutput(w.str(), model);
  return 0;
}
