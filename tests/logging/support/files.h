#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace rivul::logtest {

using rivul::testing::read_file;
using rivul::testing::TempDir;
using rivul::testing::write_file;

// The content of a zstd-compressed file, or nothing when it does not decode
// as complete frames.
std::optional<std::string> zstd_read_file(const std::string& path);

// File names in a directory, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

}  // namespace rivul::logtest
