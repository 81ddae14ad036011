#pragma once

// The examples of a page and their runs. A page declares its fixture in
// fenced blocks: "jsonl <file>" and "text <file>" blocks are files, "sql
// fixture" blocks the statements every example starts from. An example is a
// "sql" block and the blocks right after it that say what it gives:
//   output            what the script prints, line by line, in order
//   output unordered  the same lines in any order
//   output folded     the printed changelog ("-U ", "+U ", "-D " before a
//                     row that leaves) folded into the rows it leaves
//   file <name>       the file the jobs write, once they ended
//   collect <table>   the collect table read as an Arrow C stream: its
//                     column names, then each row, cells as the examples'
//                     arrow_cell_text gives them, joined by tabs
//   error             the text of rivul_last_error after rivul_exec or
//                     rivul_await_all failed
//   log               lines the engine's log holds, without their time
// A "plugins" block names test plugins every example's engine loads, an
// "env" block NAME=value settings every example runs under.

#include <string>
#include <vector>

#include "support/markdown.h"

namespace rivul::docs_test {

struct PageExample {
  FencedBlock sql;
  std::vector<FencedBlock> results;
};

struct PageFixture {
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::string statements;
  std::vector<std::string> plugins;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<PageExample> examples;
  std::vector<std::string> problems;  // sql blocks that show nothing, results that follow none
};

PageFixture page_fixture(const std::string& page);

// What an example gave, in the form of each of its result blocks, in order;
// a result block of a kind this does not know gives "unknown result block".
std::vector<std::string> run_example(const PageFixture& fixture, const PageExample& example);

// The expected text of a result block in the form run_example gives it.
std::string expected_result(const FencedBlock& block);

}  // namespace rivul::docs_test
