// Aligned columns under a header row, for the terminal views of listings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/frame/terminal.h"

namespace cli {

struct Cell {
  std::string text;
  Colour colour = Colour::Plain;
  Cell(std::string t, Colour c = Colour::Plain) : text(std::move(t)), colour(c) {}  // NOLINT: cells from text
  Cell(const char* t, Colour c = Colour::Plain) : text(t), colour(c) {}              // NOLINT
};

// Under a listing that stopped at its --limit: "showing 20 of 57
// (--limit)\n", or "showing 20 of 10000 or more (--limit)\n" when the
// count reached kListCountCap; empty when the listing shows everything.
inline constexpr int64_t kListCountCap = 10000;
std::string LimitNote(size_t shown, int64_t total);

class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void AddRow(std::vector<Cell> row) { rows_.push_back(std::move(row)); }
  bool empty() const { return rows_.empty(); }
  // The header in bold, columns two spaces apart, the last one not padded;
  // cell text is made safe for the terminal and measured in cells. Given
  // the terminal's width, a table wider than it has its last column (the
  // free text: titles, subjects, questions) cut with "…", down to
  // kMinLastColumn cells; 0 leaves every cell whole.
  std::string Render(const Style& style, size_t terminal_columns = 0) const;

  static constexpr size_t kMinLastColumn = 12;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<Cell>> rows_;
};

}  // namespace cli
