#include "cli/frame/table.h"

#include <algorithm>

namespace cli {

std::string Table::Render(const Style& style) const {
  const size_t columns = header_.size();
  std::vector<size_t> width(columns, 0);
  std::vector<std::vector<std::string>> safe(rows_.size());
  for (size_t c = 0; c < columns; ++c) width[c] = DisplayWidth(header_[c]);
  for (size_t r = 0; r < rows_.size(); ++r) {
    for (size_t c = 0; c < columns; ++c) {
      safe[r].push_back(c < rows_[r].size() ? TerminalSafe(rows_[r][c].text) : "");
      width[c] = std::max(width[c], DisplayWidth(safe[r][c]));
    }
  }
  auto line = [&](auto cell_text, auto cell_colour) {
    std::string out;
    for (size_t c = 0; c < columns; ++c) {
      std::string text = cell_text(c);
      out += style.Paint(text, cell_colour(c));
      if (c + 1 < columns) out += std::string(width[c] - DisplayWidth(text) + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line([&](size_t c) { return header_[c]; }, [](size_t) { return Colour::Bold; });
  for (size_t r = 0; r < rows_.size(); ++r) {
    out += line([&](size_t c) { return safe[r][c]; },
                [&](size_t c) { return c < rows_[r].size() ? rows_[r][c].colour : Colour::Plain; });
  }
  return out;
}

}  // namespace cli
