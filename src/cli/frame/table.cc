/*
 * Lays out text tables and writes the note under a shortened listing. Render measures the text
 * after making it safe, narrows the last column if needed, and pads by the width of the unpainted
 * text, so colour codes never upset the alignment.
 */
#include "cli/frame/table.h"

#include <algorithm>

namespace cli {

std::string LimitNote(size_t shown, int64_t total) {
  if (total <= static_cast<int64_t>(shown)) return "";
  const std::string of = total >= kListCountCap ? std::to_string(kListCountCap) + " or more" : std::to_string(total);
  return "showing " + std::to_string(shown) + " of " + of + " (--limit)\n";
}

std::string Table::Render(const Style& style, size_t terminal_columns) const {
  const size_t columns = header_.size();
  std::vector<size_t> width(columns, 0);
  std::vector<std::vector<std::string>> safe(rows_.size());
  for (size_t c = 0; c < columns; ++c) width[c] = DisplayWidth(header_[c]);
  for (size_t r = 0; r < rows_.size(); ++r) {
    for (size_t c = 0; c < columns; ++c) {
      // A short row is filled with empty cells, and cells beyond the header are dropped.
      safe[r].push_back(c < rows_[r].size() ? TerminalSafe(rows_[r][c].text) : "");
      width[c] = std::max(width[c], DisplayWidth(safe[r][c]));
    }
  }
  if (terminal_columns > 0 && columns > 0) {
    size_t before_last = 0;
    for (size_t c = 0; c + 1 < columns; ++c) before_last += width[c] + 2;
    const size_t last = columns - 1;
    const size_t room = terminal_columns > before_last ? terminal_columns - before_last : 0;
    // With columns of 30 and 40 cells on a terminal of 60, before_last is 32 and room is 28, so
    // the last column is cut to 28. With room for only 5 it keeps 12, or its header's width if
    // larger, and the line runs past the edge.
    if (width[last] > room) {
      width[last] = std::max({room, kMinLastColumn, DisplayWidth(header_[last])});
      for (auto& row : safe) row[last] = FitWidth(row[last], width[last]);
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
