#include "cli/frame/inputs.h"

#include "base/files.h"
#include "base/strings.h"

namespace cli {

namespace {

Error BodyTooLarge() {
  return InvalidInputError("body is larger than " + std::to_string(kMaxBodyBytes) + " bytes (16 MiB)");
}

}  // namespace

Result<std::string> ResolveBodyValue(std::string_view body, std::string_view body_file) {
  if (!body.empty() && body_file.empty()) {
    if (body.size() > kMaxBodyBytes) return Fail(BodyTooLarge());
    return std::string(body);
  }
  if (!body.empty() && !body_file.empty()) return Fail(InvalidInputError("body and body-file are mutually exclusive"));
  if (body_file.empty()) return std::string();
  auto text = ReadFile(body_file, kMaxBodyBytes);
  if (!text) {
    if (text.error().Is(ErrorKind::InvalidInput)) return Fail(BodyTooLarge());
    return Fail(InvalidInputError("failed to read body-file", text.error()));
  }
  return std::move(*text);
}

std::vector<std::string> SplitCommaList(std::string_view value) {
  std::vector<std::string> out;
  if (IsBlank(value)) return out;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = TrimSpace(value.substr(pos, comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = comma + 1;
  }
  return out;
}

}  // namespace cli
