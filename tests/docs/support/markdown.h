#pragma once

// What the tests of the pages read of Markdown: the pages of docs/, the cells
// of table rows, code spans, and the fenced blocks with their info strings.

#include <string>
#include <string_view>
#include <vector>

namespace rivul::docs_test {

// docs/<name> of this checkout; fails the test when it cannot be read.
std::string read_page(const std::string& name);

// The cells of a table row ("| a | b |"), trimmed, "\|" read as '|'; empty
// for a line that is no row.
std::vector<std::string> row_cells(std::string_view line);

// The texts of the code spans of a text ("`a`, `b`" gives a and b).
std::vector<std::string> code_spans(std::string_view text);

// The lines of a text.
std::vector<std::string> lines_of(std::string_view text);

struct FencedBlock {
  std::string info;  // the words after the opening fence ("sql", "rows ordered")
  std::string text;  // its lines, each ending in '\n'
  std::string heading;  // the last heading above it, without its '#'s
  int line = 0;         // the line of the opening fence, from 1
};

// Every block fenced by ``` lines, in page order.
std::vector<FencedBlock> fenced_blocks(std::string_view page);

// "" when both texts are equal, else the first line where they part.
std::string first_difference(std::string_view page, std::string_view expected);

}  // namespace rivul::docs_test
