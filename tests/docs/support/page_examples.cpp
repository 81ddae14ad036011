/*
 * Turns a page into a fixture and its examples, runs one example against it, and gives the texts
 * to compare with the page. page_fixture sorts the fenced blocks by their info strings;
 * run_example then sets up a new directory and engine on each call and returns one text per result
 * block, in page order. expected_result must bring the page's block into the same form as
 * run_example brings the actual result, so a change to one needs the same change to the other.
 * Most failures come back as texts in parentheses, which show up in the comparison. The working
 * directory, environment and standard descriptors are changed for the whole process while an
 * example runs.
 */
#include "support/page_examples.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/engine_handle.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "fold_changelog.h"
#include "plugin_loading/support/plugin_path.h"
#include "rivul/rivul.h"

namespace rivul::docs_test {

namespace {

constexpr std::int64_t kJobTimeoutMs = 60000;

// Matches whole words: "file out.jsonl" starts with the word "file", "files" does not.
bool starts_with_word(const std::string& info, std::string_view word) {
  return info == word || info.starts_with(std::string(word) + " ");
}

bool is_result(const FencedBlock& block) {
  for (std::string_view kind : {"output", "file", "collect", "error", "log"}) {
    if (starts_with_word(block.info, kind)) return true;
  }
  return false;
}

// The second word of an info string ("file out.jsonl" gives out.jsonl).
std::string argument(const std::string& info) {
  const std::size_t space = info.find(' ');
  return space == std::string::npos ? std::string() : info.substr(space + 1);
}

// Each line comes back ending in '\n', even if the last one had none.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines = lines_of(text);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + '\n';
  return out;
}

// The rows a printed changelog leaves: a line marked "-U " or "-D " takes
// back an equal line, "+U " and an unmarked line add one.
std::string folded_lines(const std::string& text) {
  std::map<std::string, long> counts;
  std::string problems;
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with("-U ") || line.starts_with("-D ")) {
      // A count starts at 0, so a retraction before its addition makes -1 and is reported, even if
      // the line is added later. The lines "a", "-U a", "+U b" leave only "b".
      if (--counts[line.substr(3)] < 0) problems += "taken back but not there: " + line + '\n';
    } else {
      ++counts[line.starts_with("+U ") ? line.substr(3) : line];
    }
  }
  std::string out;
  for (const auto& [line, count] : counts) {
    // Counts of zero or less add no line.
    for (long i = 0; i < count; ++i) out += line + '\n';
  }
  return sorted_lines(out) + problems;
}

// Lets an error message without a final newline equal a fenced block, whose text ends in one.
std::string with_one_newline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + '\n';
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(no file " + path + ")\n";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The collect table as its header and rows, or the reason it was not read.
std::string collect_text(rivul_engine* engine, const std::string& table) {
  ArrowArrayStream stream{};
  if (rivul_collect_stream(engine, table.c_str(), &stream) != 0) {
    return std::string("(collect failed: ") + rivul_last_error(engine) + ")\n";
  }
  std::string out;
  ArrowSchema schema{};
  // On failure there is no schema to release, only the stream.
  if (stream.get_schema(&stream, &schema) != 0) {
    out = std::string("(schema failed: ") + stream.get_last_error(&stream) + ")\n";
    stream.release(&stream);
    return out;
  }
  for (int64_t c = 0; c < schema.n_children; ++c) out += std::string(c ? "\t" : "") + schema.children[c]->name;
  out += '\n';
  for (;;) {
    ArrowArray batch{};
    // The rows read so far are kept and the reason follows them; the break still leads to the
    // releases below.
    if (stream.get_next(&stream, &batch) != 0) {
      out += std::string("(stream failed: ") + stream.get_last_error(&stream) + ")\n";
      break;
    }
    // A batch without a release callback is how the Arrow stream interface marks the end.
    if (batch.release == nullptr) break;
    for (int64_t r = 0; r < batch.length; ++r) {
      for (int64_t c = 0; c < batch.n_children; ++c) {
        // The first call, without a buffer, only measures; one more byte is for the terminating
        // NUL. For "80" the size is 3, and the resize below cuts the cell back to 2.
        const std::size_t size = arrow_cell_text(schema.children[c], batch.children[c], r, nullptr, 0) + 1;
        std::string cell(size, '\0');
        arrow_cell_text(schema.children[c], batch.children[c], r, cell.data(), size);
        cell.resize(size - 1);
        out += (c ? "\t" : "") + cell;
      }
      out += '\n';
    }
    batch.release(&batch);
  }
  schema.release(&schema);
  stream.release(&stream);
  return out;
}

// What a descriptor (standard output or error) receives while this lives, in a file.
class Captured {
 public:
  Captured(const std::filesystem::path& file, int fd) : file_(file.string()), fd_(fd) {
    // Flushes what is already buffered, so that earlier output goes to the old target and not into
    // the file.
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    const int into = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(into, fd_);
    ::close(into);
  }
  ~Captured() { restore(); }
  // A copy would restore and close the same saved descriptor a second time.
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  // Puts the descriptor back and returns what the file received. May be called more than once:
  // later calls, including the destructor's, find saved_ at -1 and only read the file.
  std::string restore() {
    if (saved_ >= 0) {
      // Text still in the stdio buffers belongs to the capture and must be written before the
      // descriptor is switched back.
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    return file_text(file_);
  }

 private:
  std::string file_;
  int fd_;
  int saved_ = -1;
};

// Log lines without the time that opens them ("[2024-...] [category] ...").
std::vector<std::string> untimed(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(text)) {
    const std::size_t close = line.find("] ");
    // Cuts after the first "] ", so "[time] [category] text" becomes "[category] text"; a line
    // that does not open with a bracket stays whole.
    lines.push_back(line.starts_with("[") && close != std::string::npos ? line.substr(close + 2) : line);
  }
  return lines;
}

// The expected lines the log holds, in the order given; those it lacks
// marked "(not in the log) ".
std::string logged(const std::string& expected, const std::string& log) {
  const std::vector<std::string> lines = untimed(log);
  std::string out;
  for (const std::string& line : lines_of(expected)) {
    // Looks through the whole log for each line, so extra log lines and the log's own order do not
    // matter. If all lines are found, the result equals the expected block.
    const bool found = std::find(lines.begin(), lines.end(), line) != lines.end();
    out += (found ? "" : "(not in the log) ") + line + '\n';
  }
  return out;
}

// Makes relative paths in an example's SQL resolve inside the given directory, and goes back to
// the former one when it ends.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

}  // namespace

PageFixture page_fixture(const std::string& page) {
  PageFixture fixture;
  const std::vector<FencedBlock> blocks = fenced_blocks(page);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const FencedBlock& block = blocks[i];
    if (starts_with_word(block.info, "jsonl") || starts_with_word(block.info, "text")) {
      // A block without a file name is only shown on the page and makes no file.
      if (!argument(block.info).empty()) fixture.files.emplace_back(argument(block.info), block.text);
    } else if (block.info == "sql fixture") {
      // Statements from all fixture blocks are joined in page order and run before every example,
      // including those above them on the page.
      fixture.statements += block.text;
    } else if (block.info == "plugins") {
      for (const auto& name : lines_of(block.text)) fixture.plugins.push_back(name);
    } else if (block.info == "env") {
      for (const auto& line : lines_of(block.text)) {
        // Splits at the first '=', so "A=b=c" sets A to "b=c"; a line without '=' is skipped.
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) fixture.env.emplace_back(line.substr(0, equals), line.substr(equals + 1));
      }
    } else if (block.info == "sql") {
      PageExample example{block, {}};
      while (i + 1 < blocks.size() && is_result(blocks[i + 1])) example.results.push_back(blocks[++i]);
      if (example.results.empty()) {
        fixture.problems.push_back("the sql block at line " + std::to_string(block.line) + " shows no result");
      }
      // An example without results is kept as well as reported.
      fixture.examples.push_back(std::move(example));
    } else if (is_result(block)) {
      fixture.problems.push_back("the result block at line " + std::to_string(block.line) + " follows no sql block");
    }
  }
  return fixture;
}

// Sorted and folded output lose their order on both sides, and an error is compared with exactly
// one final newline. All other blocks must match as written.
std::string expected_result(const FencedBlock& block) {
  if (block.info == "output unordered") return sorted_lines(block.text);
  if (block.info == "output folded") return sorted_lines(block.text);
  if (block.info == "error") return with_one_newline(block.text);
  return block.text;
}

std::vector<std::string> run_example(const PageFixture& fixture, const PageExample& example) {
  // Locals end in reverse order: the captures first, then the engine, the environment, the working
  // directory and last the temporary directory. Keep the declarations in this order, so that the
  // engine closes while its files and settings are still there.
  testing::TempDir dir;
  for (const auto& [name, content] : fixture.files) std::ofstream(dir.path() / name, std::ios::binary) << content;
  InDirectory in(dir.path());
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const auto& [name, value] : fixture.env) env.push_back(std::make_unique<testing::ScopedEnv>(name.c_str(), value));
  std::string plugins;
  for (const auto& name : fixture.plugins) plugins += (plugins.empty() ? "" : ":") + testing::plugin_path(name);
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  // The options only point at this string, so it has to outlive the open call.
  options.plugins = plugins.c_str();
  testing::Engine engine(rivul_engine_open(&options));
  // Returns a single text whatever the number of result blocks; the test prints it when the counts
  // differ.
  if (engine == nullptr) return {std::string("(open failed: ") + rivul_open_error() + ")"};
  if (!fixture.statements.empty() && rivul_exec(engine.get(), fixture.statements.c_str()) != 0) {
    return {std::string("(the fixture failed: ") + rivul_last_error(engine.get()) + ")"};
  }
  std::string error;
  std::map<std::string, std::string> collected;
  // Capturing starts after the fixture's statements, so their output is not taken for the
  // example's.
  Captured out(dir.path() / ".stdout", 1);
  Captured log(dir.path() / ".stderr", 2);
  if (rivul_exec(engine.get(), example.sql.text.c_str()) != 0) {
    error = rivul_last_error(engine.get());
  } else {
    for (const auto& block : example.results) {
      if (starts_with_word(block.info, "collect")) {
        // Collect streams are read to their end before the wait for the jobs, and only if the
        // statements were accepted.
        collected[argument(block.info)] = collect_text(engine.get(), argument(block.info));
      }
    }
    const int waited = rivul_await_all(engine.get(), kJobTimeoutMs);
    // 1 means the timeout passed with jobs still running, -1 that a job failed.
    if (waited == 1) error = "(the jobs did not end)";
    if (waited == -1) error = rivul_last_error(engine.get());
  }
  // Both descriptors are put back after the wait, so output of running jobs is included and later
  // test messages reach the real ones.
  const std::string printed = out.restore();
  const std::string log_text = log.restore();
  std::vector<std::string> results;
  for (const auto& block : example.results) {
    if (block.info == "error") {
      // The error may come from the statements or from a job that failed later.
      results.push_back(error.empty() ? std::string("(no error)\n") : with_one_newline(error));
      continue;
    }
    if (!error.empty()) {
      // After a failure every block except an error block shows the reason instead of partial
      // results.
      results.push_back("(failed: " + error + ")\n");
    } else if (block.info == "log") {
      results.push_back(logged(block.text, log_text));
    } else if (block.info == "output") {
      results.push_back(printed);
    } else if (block.info == "output unordered") {
      results.push_back(sorted_lines(printed));
    } else if (block.info == "output folded") {
      results.push_back(folded_lines(printed));
    } else if (starts_with_word(block.info, "file")) {
      results.push_back(file_text((dir.path() / argument(block.info)).string()));
    } else if (starts_with_word(block.info, "collect")) {
      results.push_back(collected[argument(block.info)]);
    } else {
      // Reached by a block whose first word is known but whose whole info string is not, such as
      // "output sorted".
      results.push_back("unknown result block '" + block.info + "'\n");
    }
  }
  return results;
}

}  // namespace rivul::docs_test
