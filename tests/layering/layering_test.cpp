// The layers of src/ point one way: every folder is placed in the Layout table
// of the README, and no file includes a header of a layer its row does not
// list. The table is the one source of the order; these tests read it.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "test_paths.h"

namespace rivul::testing {
namespace {

namespace fs = std::filesystem;

struct Layer {
  int number = 0;
  std::set<int> may_include;  // besides its own layer
};

struct Layout {
  std::map<std::string, Layer> folders;  // "runtime", "sql/front", ...
  std::vector<std::string> problems;     // a table that does not point one way

  // The placed folder that holds `path` (a path relative to src/): the
  // longest folder that is `path` or one of its parents.
  std::optional<std::string> folder_of(const std::string& path) const {
    std::optional<std::string> best;
    for (const auto& [folder, layer] : folders) {
      const bool inside = path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                                             path[folder.size()] == '/');
      if (inside && (!best || folder.size() > best->size())) best = folder;
    }
    return best;
  }

  bool allows(const std::string& from, const std::string& to) const {
    const Layer& a = folders.at(from);
    const Layer& b = folders.at(to);
    // Two folders of one layer stand side by side: neither includes the other.
    return from == to || a.may_include.contains(b.number);
  }
};

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> cells_of(const std::string& row) {
  std::vector<std::string> cells;
  std::stringstream in(row.substr(1));
  std::string cell;
  while (std::getline(in, cell, '|')) cells.push_back(trim(cell));
  return cells;
}

// "1-2, 4-5, 7" (a hyphen or an en dash between the ends of a range); a dash
// alone for none.
std::optional<std::set<int>> numbers_of(std::string text) {
  if (text == "\xe2\x80\x94" || text == "-") return std::set<int>{};
  for (std::size_t at; (at = text.find("\xe2\x80\x93")) != std::string::npos;) text.replace(at, 3, "-");
  std::set<int> out;
  std::stringstream in(text);
  std::string part;
  static const RE2 range(R"(\s*(\d+)\s*(?:-\s*(\d+))?\s*)");
  while (std::getline(in, part, ',')) {
    std::string from, to;
    if (!RE2::FullMatch(part, range, &from, &to)) return std::nullopt;
    const int first = std::stoi(from);
    const int last = to.empty() ? first : std::stoi(to);
    for (int n = first; n <= last; ++n) out.insert(n);
  }
  return out;
}

// The rows of the README's Layout table: "| layer | `folder/` | holds | may include |".
Layout read_layout(const fs::path& readme) {
  Layout layout;
  std::ifstream in(readme);
  std::string line;
  static const RE2 folder_cell(R"(`([a-z_/]+)/`)");
  while (std::getline(in, line)) {
    if (!line.starts_with("| ")) continue;
    const std::vector<std::string> cells = cells_of(line);
    if (cells.size() < 4 || cells[0].empty() ||
        !std::all_of(cells[0].begin(), cells[0].end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::string folder;
    if (!RE2::FullMatch(cells[1], folder_cell, &folder)) {
      layout.problems.push_back("a row names no folder: " + line);
      continue;
    }
    Layer layer;
    layer.number = std::stoi(cells[0]);
    const std::optional<std::set<int>> listed = numbers_of(cells.back());
    if (!listed) {
      layout.problems.push_back("unreadable layers to include: " + line);
      continue;
    }
    layer.may_include = *listed;
    for (int n : layer.may_include) {
      if (n >= layer.number) {
        layout.problems.push_back(folder + "/ (layer " + std::to_string(layer.number) + ") may include layer " +
                                  std::to_string(n) + ", which is not below it");
      }
    }
    if (!layout.folders.emplace(folder, layer).second) layout.problems.push_back(folder + "/ placed twice");
  }
  return layout;
}

std::string slashed(const std::string& folder) { return folder + "/"; }

// Every file under `src` in a placed folder, and every quoted include of a
// source or header that reaches a placed folder of a layer its own row does
// not list. Folders of the table that do not exist yet are fine.
std::vector<std::string> layering_faults(const Layout& layout, const fs::path& src) {
  std::vector<std::string> faults;
  static const RE2 include(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string rel = fs::relative(file, src).generic_string();
    const std::optional<std::string> from = layout.folder_of(fs::path(rel).parent_path().generic_string());
    if (!from) {
      faults.push_back("src/" + rel + " lies in no folder of the Layout table");
      continue;
    }
    const std::string ext = file.extension().string();
    if (ext != ".h" && ext != ".cpp" && ext != ".c") continue;
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::string header;
      if (!RE2::PartialMatch(line, include, &header)) continue;
      const std::optional<std::string> to = layout.folder_of(header);
      if (!to || layout.allows(*from, *to)) continue;
      faults.push_back("src/" + rel + ":" + std::to_string(number) + " includes \"" + header + "\": " +
                       slashed(*from) + " (layer " + std::to_string(layout.folders.at(*from).number) +
                       ") may not include " + slashed(*to) + " (layer " +
                       std::to_string(layout.folders.at(*to).number) + ")");
    }
  }
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

const fs::path kSource = RIVUL_SOURCE_DIR;

TEST(Layering, EveryFolderOfSrcIsPlacedAndNoIncludePointsUp) {
  const Layout layout = read_layout(kSource / "README.md");
  ASSERT_TRUE(layout.problems.empty()) << joined(layout.problems);
  ASSERT_GE(layout.folders.size(), 20u) << "the README's Layout table was not found";
  const std::vector<std::string> faults = layering_faults(layout, kSource / "src");
  EXPECT_TRUE(faults.empty()) << "move the shared piece down instead:\n" << joined(faults);
}

// The house's stop hook refuses these includes outright; the table must
// refuse them as well, whatever else it allows.
TEST(Layering, TheTableRefusesWhatTheHouseRulesRefuse) {
  const Layout layout = read_layout(kSource / "README.md");
  ASSERT_TRUE(layout.problems.empty()) << joined(layout.problems);
  struct Rule {
    std::vector<std::string> from;
    std::vector<std::string> to;  // a name stands for the folder and every folder under it
  };
  const std::vector<Rule> rules = {
      {{"json", "core", "logging", "metrics", "events", "columnar"}, {"runtime", "state", "sql", "capture", "operators"}},
      {{"state"}, {"runtime", "sql", "capture", "operators"}},
      {{"sql"}, {"runtime", "state", "capture", "operators"}},
      {{"runtime", "state", "operators", "capture"},
       {"cluster", "plugin", "sql_ops", "lineage", "coordinator", "worker", "embed"}},
      {{"cluster"}, {"plugin"}},
  };
  const auto under = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [folder, layer] : layout.folders) {
      if (folder == name || folder.starts_with(name + "/")) out.push_back(folder);
    }
    return out;
  };
  for (const Rule& rule : rules) {
    for (const std::string& from_name : rule.from) {
      for (const std::string& to_name : rule.to) {
        const std::vector<std::string> froms = under(from_name);
        const std::vector<std::string> tos = under(to_name);
        EXPECT_FALSE(froms.empty()) << from_name << "/ is missing from the table";
        EXPECT_FALSE(tos.empty()) << to_name << "/ is missing from the table";
        for (const auto& from : froms) {
          for (const auto& to : tos) EXPECT_FALSE(layout.allows(from, to)) << from << "/ may include " << to << "/";
        }
      }
    }
  }
}

// The checker itself, on a small tree: an include that points up, one into a
// sibling folder of the same layer, a folder the table does not place, a table
// row that points up, and what is allowed.
TEST(Layering, TheCheckFindsUpwardIncludesUnplacedFoldersAndTablesThatPointUp) {
  TempDir dir;
  const fs::path readme = dir.path() / "README.md";
  std::ofstream(readme) << "| Layer | Folder | What it holds | May include |\n"
                           "|---|---|---|---|\n"
                           "| 1 | `core/` | records | \xe2\x80\x94 |\n"
                           "| 2 | `runtime/` | stages | 1 |\n"
                           "| 3 | `sql/front/` | parser, beside the runtime | 1 |\n"
                           "| 3 | `sql/rows/` | rows, beside the parser | 1 |\n"
                           "| 4 | `cluster/` | registries | 1\xe2\x80\x93" "3 |\n"
                           "| 5 | `worker/` | not built yet | 1-4 |\n";
  const Layout layout = read_layout(readme);
  ASSERT_TRUE(layout.problems.empty()) << joined(layout.problems);
  EXPECT_EQ(layout.folders.at("cluster").may_include, (std::set<int>{1, 2, 3}));

  const fs::path src = dir.path() / "src";
  const auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((src / rel).parent_path());
    std::ofstream(src / rel) << text;
  };
  write("core/record.h", "#pragma once\n#include <string>\n");
  write("runtime/network/edge.cpp", "#include \"core/record.h\"\n#include \"runtime/stage.h\"\n");
  write("runtime/stage.h", "#pragma once\n  #  include \"cluster/registry.h\"\n");
  write("sql/front/parse.cpp", "#include \"sql/front/parse.h\"\n#include \"runtime/stage.h\"\n");
  write("cluster/registry.h", "#include \"runtime/stage.h\"\n#include \"rivul_generated.h\"\n");
  // Two folders of one layer: the parser may not include the rows beside it.
  write("sql/front/names.h", "#pragma once\n#include \"sql/front/parse.h\"\n#include \"sql/rows/row.h\"\n");
  write("stray/notes.txt", "");

  EXPECT_EQ(layering_faults(layout, src),
            (std::vector<std::string>{
                "src/runtime/stage.h:2 includes \"cluster/registry.h\": runtime/ (layer 2) may not include cluster/ "
                "(layer 4)",
                "src/sql/front/names.h:3 includes \"sql/rows/row.h\": sql/front/ (layer 3) may not include sql/rows/ "
                "(layer 3)",
                "src/sql/front/parse.cpp:2 includes \"runtime/stage.h\": sql/front/ (layer 3) may not include runtime/ "
                "(layer 2)",
                "src/stray/notes.txt lies in no folder of the Layout table",
            }));

  std::ofstream(readme, std::ios::app) << "| 2 | `capture/` | capture | 1-2 |\n| 5 | `core/` | again | 1 |\n";
  EXPECT_EQ(read_layout(readme).problems,
            (std::vector<std::string>{"capture/ (layer 2) may include layer 2, which is not below it",
                                      "core/ placed twice"}));
}

}  // namespace
}  // namespace rivul::testing
