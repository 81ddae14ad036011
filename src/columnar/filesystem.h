#pragma once

// The file-system interface that connectors store files through, and its
// local implementation. Paths use '/' as separator; a plugin may supply
// other file systems by subclassing FileSystem.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "columnar/io.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace rivul::columnar::fs {

enum class FileType : int8_t { NotFound, Unknown, File, Directory };

// "not-found", "unknown", "file", "directory".
std::string_view ToString(FileType type);

class FileInfo {
 public:
  static constexpr int64_t kNoSize = -1;

  FileInfo() = default;
  FileInfo(std::string path, FileType type, int64_t size = kNoSize)
      : path_(std::move(path)), type_(type), size_(size) {}

  const std::string& path() const { return path_; }
  FileType type() const { return type_; }
  // Bytes of a file; kNoSize for anything else.
  int64_t size() const { return size_; }
  // The last path component.
  std::string base_name() const;

  bool IsFile() const { return type_ == FileType::File; }
  bool IsDirectory() const { return type_ == FileType::Directory; }

  bool operator==(const FileInfo&) const = default;

 private:
  std::string path_;
  FileType type_ = FileType::Unknown;
  int64_t size_ = kNoSize;
};

struct FileSelector {
  // The directory to list.
  std::string base_dir;
  // A missing base_dir lists nothing instead of failing.
  bool allow_not_found = false;
  bool recursive = false;
  // How many levels below base_dir a recursive listing descends.
  int32_t max_recursion = INT32_MAX;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual std::string type_name() const = 0;

  // A missing path is a FileInfo of type NotFound, not an error.
  virtual Result<FileInfo> GetFileInfo(const std::string& path) = 0;
  // The entries under the selector's directory, sorted by path within each
  // directory; a directory's own entries come before those of its children.
  virtual Result<std::vector<FileInfo>> GetFileInfo(const FileSelector& select) = 0;

  // An existing directory is fine; `recursive` creates missing parents.
  virtual Status CreateDir(const std::string& path, bool recursive = true) = 0;
  // Removes the directory and everything below it.
  virtual Status DeleteDir(const std::string& path) = 0;
  virtual Status DeleteFile(const std::string& path) = 0;
  // Renames src to dest, replacing a file at dest.
  virtual Status Move(const std::string& src, const std::string& dest) = 0;
  // dest appears whole or not at all.
  virtual Status CopyFile(const std::string& src, const std::string& dest) = 0;

  virtual Result<std::shared_ptr<io::RandomAccessFile>> OpenInputFile(const std::string& path) = 0;
  // Creates or truncates the file. Metadata is accepted for other file
  // systems; the local one keeps none and never writes through a symbolic
  // link at `path`.
  virtual Result<std::shared_ptr<io::OutputStream>> OpenOutputStream(
      const std::string& path, const std::shared_ptr<const KeyValueMetadata>& metadata = nullptr) = 0;
};

// The local file system ("local"). Files it creates get mode 0600 and
// directories 0700. Recursive listings do not descend into symbolic links,
// and DeleteDir refuses "/", the home directory and symbolic links.
class LocalFileSystem final : public FileSystem {
 public:
  std::string type_name() const override { return "local"; }

  Result<FileInfo> GetFileInfo(const std::string& path) override;
  Result<std::vector<FileInfo>> GetFileInfo(const FileSelector& select) override;
  Status CreateDir(const std::string& path, bool recursive = true) override;
  Status DeleteDir(const std::string& path) override;
  Status DeleteFile(const std::string& path) override;
  Status Move(const std::string& src, const std::string& dest) override;
  Status CopyFile(const std::string& src, const std::string& dest) override;
  Result<std::shared_ptr<io::RandomAccessFile>> OpenInputFile(const std::string& path) override;
  Result<std::shared_ptr<io::OutputStream>> OpenOutputStream(
      const std::string& path,
      const std::shared_ptr<const KeyValueMetadata>& metadata = nullptr) override;
};

// The file system for an absolute local path or a file:// URI, and the path
// inside it (in *out_path when given). Every other scheme is refused: the
// engine reaches no remote storage by itself.
Result<std::shared_ptr<FileSystem>> FileSystemFromUri(const std::string& uri,
                                                      std::string* out_path = nullptr);

}  // namespace rivul::columnar::fs
