#pragma once

// The suite's generated files as the tests of keyed SQL operators read them,
// with bids of a null and of no auction among them.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "common/temp_dir.h"
#include "suite.h"
#include "test_paths.h"

namespace rivul::nexmark {

// The files of `events` events of `seed`, generated once per process, every
// 40th bid followed by a copy of it whose auction is null and every 70th by
// one without an auction.
inline const std::string& data_with_keyless_bids(int events, int seed) {
  static testing::TempDir dir;
  static const bool ready = [&] {
    if (generate(RIVUL_NEXMARK_GENERATE, dir.path().string(), events, seed) != 0) return false;
    const std::string path = (dir.path() / "bid.jsonl").string();
    std::ifstream in(path);
    std::ostringstream out;
    const std::regex auction("\"auction\":[0-9]+,");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      out << line << '\n';
      if (n % 40 == 0) out << std::regex_replace(line, auction, "\"auction\":null,") << '\n';
      if (n % 70 == 0) out << std::regex_replace(line, auction, "") << '\n';
    }
    in.close();
    std::ofstream(path, std::ios::trunc) << out.str();
    return n > 0;
  }();
  if (!ready) ADD_FAILURE() << "the generator " << RIVUL_NEXMARK_GENERATE << " failed";
  static const std::string path = dir.path().string();
  return path;
}

}  // namespace rivul::nexmark
