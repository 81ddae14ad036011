/*
 * Reads pages as plain lines and picks out the few Markdown forms the page tests need, without a
 * full parser. Splitting into lines is the base of both the search for fenced blocks and the
 * comparison of two pages. A page that cannot be read or a fence left open fails the running test
 * but still returns what there is, so callers go on.
 */
#include "support/markdown.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_paths.h"

namespace rivul::docs_test {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string read_page(const std::string& name) {
  const std::string path = std::string(RIVUL_SOURCE_DIR) + "/docs/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> row_cells(std::string_view line) {
  line = trimmed(line);
  if (line.size() < 2 || line.front() != '|' || line.back() != '|') return {};
  std::vector<std::string> cells;
  std::string cell;
  // Starts after the first pipe and stops before the last, so line[i + 1] is always in range.
  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
    if (line[i] == '\\' && line[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (line[i] == '|') {
      cells.emplace_back(trimmed(cell));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  // The closing pipe is outside the loop, so the last cell is added here; "||" gives one empty
  // cell.
  cells.emplace_back(trimmed(cell));
  return cells;
}

std::vector<std::string> code_spans(std::string_view text) {
  std::vector<std::string> spans;
  for (std::size_t open = text.find('`'); open != std::string_view::npos;) {
    const std::size_t close = text.find('`', open + 1);
    // A backtick without a partner ends the search, and the spans found before it are kept.
    if (close == std::string_view::npos) break;
    spans.emplace_back(text.substr(open + 1, close - open - 1));
    open = text.find('`', close + 1);
  }
  return spans;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without '\n' ends at the text's size. "a\n\nb\n" gives "a", "" and "b", with no
    // empty line after the final '\n'.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<FencedBlock> fenced_blocks(std::string_view page) {
  std::vector<FencedBlock> blocks;
  std::string heading;
  // Points into blocks, which only grows while this is null, so no push_back can leave it
  // dangling.
  FencedBlock* open = nullptr;
  int number = 0;
  for (const std::string& line : lines_of(page)) {
    ++number;
    if (open != nullptr) {
      // Inside a block only a fence is looked for, so a '#' line there is text and not a heading.
      if (line.rfind("```", 0) == 0) {
        open = nullptr;
      } else {
        open->text += line + '\n';
      }
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      blocks.push_back({std::string(trimmed(std::string_view(line).substr(3))), {}, heading, number});
      open = &blocks.back();
    } else if (line.rfind('#', 0) == 0) {
      heading = std::string(trimmed(std::string_view(line).substr(line.find_first_not_of('#'))));
    }
  }
  if (open != nullptr) ADD_FAILURE() << "the block at line " << open->line << " is never closed";
  return blocks;
}

std::string first_difference(std::string_view page, std::string_view expected) {
  if (page == expected) return {};
  const auto a = lines_of(page);
  const auto b = lines_of(expected);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string left = i < a.size() ? a[i] : "(the end)";
    const std::string right = i < b.size() ? b[i] : "(the end)";
    if (left != right) {
      return "line " + std::to_string(i + 1) + ":\n  page:     " + left + "\n  expected: " + right;
    }
  }
  // Reached when the lines are equal but the texts are not, as with "a" and "a\n".
  return "the pages differ in their last line's end";
}

}  // namespace rivul::docs_test
