// Aligned columns under a header row, for the terminal views of listings.
#pragma once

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

class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void AddRow(std::vector<Cell> row) { rows_.push_back(std::move(row)); }
  bool empty() const { return rows_.empty(); }
  // The header in bold, columns two spaces apart, the last one not padded;
  // cell text is made safe for the terminal.
  std::string Render(const Style& style) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<Cell>> rows_;
};

}  // namespace cli
