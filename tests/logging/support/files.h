#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rivul::logtest {

// A fresh directory under the temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// The content of a zstd-compressed file, or nothing when it does not decode
// as complete frames.
std::optional<std::string> zstd_read_file(const std::string& path);

// File names in a directory, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

}  // namespace rivul::logtest
