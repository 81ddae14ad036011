// Runs a fuzz target without the fuzzer: every file named on the command
// line, and every file under every directory named, goes once through
// LLVMFuzzerTestOneInput; with no argument, the empty input, which the fuzzer
// also tries first. A fault shows as the target's trap or the sanitizer's
// report, as it would while fuzzing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// In an allocation of exactly its size, as the fuzzer passes it, so that a
// read past the end, even of the empty input, is a read past an allocation.
void run(const std::vector<char>& bytes) {
  const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), input.get());
  LLVMFuzzerTestOneInput(input.get(), bytes.size());
}

bool replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  run(bytes);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    run({});
    return 0;
  }
  std::size_t replayed = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const fs::path given(argv[i]);
    std::error_code error;
    if (!fs::is_directory(given, error)) {
      ok = replay(given) && ok;
      ++replayed;
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(given))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) ok = replay(file) && ok;
    replayed += files.size();
  }
  std::fprintf(stderr, "replayed %zu inputs\n", replayed);
  return ok ? 0 : 1;
}
