/*
 * Implements file system operations on local paths: queries, listing, creation, deletion, moving,
 * copying and opening streams, plus the choice of a file system from a URI. Public operations
 * check their path arguments before handing them to POSIX calls, and turn errno into a Status.
 * Listing and deletion each recurse through a helper, and neither descends through symbolic links
 * found inside the tree. Copying and the open calls build on the local file streams. The one piece
 * of shared state is an atomic counter used to name temporary copies.
 */
#include "columnar/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "columnar/file.h"
#include "columnar/uri.h"

namespace rivul::columnar::fs {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

Status CheckPath(const std::string& path) {
  if (path.empty()) return Status::Invalid("Empty path");
  // The system calls take C strings, which end at the first NUL, so the call would act on a
  // shorter path than the one given.
  if (path.find('\0') != std::string::npos)
    return Status::Invalid("Path contains a NUL byte");
  return Status::OK();
}

// The path without trailing '/' ("/" stays "/").
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Join(const std::string& dir, const std::string& name) {
  // The root already ends in a slash; without this case its children would come out as "//name".
  return dir == "/" ? "/" + name : dir + "/" + name;
}

FileType TypeOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileType::File;
  if (S_ISDIR(st.st_mode)) return FileType::Directory;
  return FileType::Unknown;
}

FileInfo InfoOf(std::string path, const struct stat& st) {
  const FileType type = TypeOf(st);
  return FileInfo(std::move(path), type, type == FileType::File ? int64_t(st.st_size) : FileInfo::kNoSize);
}

// Appends the entries of dir in name order, each directory directly followed by its own contents.
// The caller starts at depth 0, so max_recursion 1 lists the base directory and its subdirectories
// but nothing deeper.
Status ListInto(const std::string& dir, const FileSelector& select, int32_t depth,
                std::vector<FileInfo>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Status::IOError("Cannot list directory '", dir, "': ", ErrnoText(errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // start at 0.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Status::IOError("Cannot list directory '", dir, "': ", ErrnoText(err));
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = Join(dir, name);
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      return Status::IOError("Cannot stat '", path, "': ", ErrnoText(errno));
    }
    // Two records are kept: st describes what a link points to and is what gets reported, while
    // link describes the entry itself.
    struct stat st = link;
    if (S_ISLNK(link.st_mode) && ::stat(path.c_str(), &st) != 0) {
      // A link whose target cannot be examined is still listed, as Unknown, rather than failing
      // the whole listing.
      out->emplace_back(path, FileType::Unknown);
      continue;
    }
    out->push_back(InfoOf(path, st));
    // Tests the entry itself, not its target, so a link to a directory is listed but not entered.
    // A link to a parent directory therefore cannot cause endless recursion.
    if (select.recursive && S_ISDIR(link.st_mode) && depth < select.max_recursion)
      RIVUL_COLUMNAR_RETURN_NOT_OK(ListInto(path, select, depth + 1, out));
  }
  return Status::OK();
}

// Removes everything inside the directory open at `fd`, without following
// symbolic links.
Status RemoveContents(int fd, const std::string& path) {
  // Takes over fd: from here closedir releases it, and on failure it is closed by hand. It stays
  // usable for the *at calls below until that closedir.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Status::IOError("Cannot list directory '", path, "': ", ErrnoText(err));
  }
  // Names are collected before anything is deleted, since removing entries during a readdir scan
  // can affect what the scan returns.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  Status st;
  for (const auto& name : names) {
    struct stat s {};
    // An entry that cannot be examined is passed over; if it still exists, removing the enclosing
    // directory fails and reports that.
    if (::fstatat(fd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child = Join(path, name);
    if (S_ISDIR(s.st_mode)) {
      // Opening relative to fd keeps the walk inside the directory already open, even if a parent
      // path is renamed meanwhile. O_NOFOLLOW makes the open fail if the entry has become a link
      // since fstatat.
      const int cfd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        st = Status::IOError("Cannot open directory '", child, "': ", ErrnoText(errno));
        break;
      }
      // The call closes cfd on success and failure alike. The emptied directory can then be
      // removed, as AT_REMOVEDIR requires.
      st = RemoveContents(cfd, child);
      if (!st.ok()) break;
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
        st = Status::IOError("Cannot delete directory '", child, "': ", ErrnoText(errno));
        break;
      }
    } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
      st = Status::IOError("Cannot delete file '", child, "': ", ErrnoText(errno));
      break;
    }
  }
  ::closedir(d);
  return st;
}

// Separates copies made by the same process; the process id in the name separates processes.
std::atomic<uint64_t> g_copy_counter{0};

}  // namespace

std::string_view ToString(FileType type) {
  switch (type) {
    case FileType::NotFound: return "not-found";
    case FileType::File: return "file";
    case FileType::Directory: return "directory";
    default: return "unknown";
  }
}

std::string FileInfo::base_name() const {
  const std::string p = StripTrailingSlashes(path_);
  const size_t slash = p.rfind('/');
  // "/a/b/" gives "b", and "/" gives an empty name.
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Result<FileInfo> LocalFileSystem::GetFileInfo(const std::string& path) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckPath(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a file, so nothing can exist there. As stat
    // follows links, a dangling link is also NotFound here, though a listing shows it as Unknown.
    if (errno == ENOENT || errno == ENOTDIR) return FileInfo(path, FileType::NotFound);
    return Status::IOError("Cannot stat '", path, "': ", ErrnoText(errno));
  }
  return InfoOf(path, st);
}

Result<std::vector<FileInfo>> LocalFileSystem::GetFileInfo(const FileSelector& select) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckPath(select.base_dir));
  const std::string base = StripTrailingSlashes(select.base_dir);
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) {
    // Only absence is forgiven by allow_not_found; other errors, such as denied permission, still
    // fail.
    if ((errno == ENOENT || errno == ENOTDIR) && select.allow_not_found)
      return std::vector<FileInfo>{};
    return Status::IOError("Cannot list directory '", base, "': ", ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode))
    return Status::IOError("Cannot list directory '", base, "': not a directory");
  std::vector<FileInfo> out;
  RIVUL_COLUMNAR_RETURN_NOT_OK(ListInto(base, select, 0, &out));
  return out;
}

Status LocalFileSystem::CreateDir(const std::string& path, bool recursive) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckPath(path));
  const std::string target = StripTrailingSlashes(path);
  auto make = [](const std::string& dir) -> Status {
    if (::mkdir(dir.c_str(), 0700) == 0) return Status::OK();
    const int err = errno;
    struct stat st {};
    // An existing directory counts as success, so repeated calls work, as do two callers creating
    // the same parents at once.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::OK();
    if (err == EEXIST) return Status::IOError("Cannot create directory '", dir, "': a file is in the way");
    return Status::IOError("Cannot create directory '", dir, "': ", ErrnoText(err));
  };
  if (!recursive) return make(target);
  // Creates each parent from the top down, skipping the root and doubled slashes: "/a//b/c" makes
  // "/a", then "/a//b", and the final call makes the whole path.
  for (size_t pos = target.find('/', 1); pos != std::string::npos; pos = target.find('/', pos + 1)) {
    if (target[pos - 1] == '/') continue;
    RIVUL_COLUMNAR_RETURN_NOT_OK(make(target.substr(0, pos)));
  }
  return make(target);
}

Status LocalFileSystem::DeleteDir(const std::string& path) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckPath(path));
  // The slashes must go before the open below, because a trailing slash would make the system
  // follow a link despite O_NOFOLLOW.
  const std::string target = StripTrailingSlashes(path);
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) == nullptr)
    return Status::IOError("Cannot delete directory '", target, "': ", ErrnoText(errno));
  const std::string real = resolved;
  const char* home = std::getenv("HOME");
  char home_resolved[PATH_MAX];
  // Both sides are resolved paths, so "..", "." or a link on the way cannot hide that the target
  // is one of these directories.
  if (real == "/" ||
      (home != nullptr && *home != '\0' && ::realpath(home, home_resolved) != nullptr &&
       real == home_resolved))
    return Status::Invalid("Refusing to delete '", target, "': the root or the home directory");
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return Status::IOError("Cannot delete directory '", target, "': ",
                           errno == ELOOP ? std::string("it is a symbolic link") : ErrnoText(errno));
  // RemoveContents owns fd from here on. If it fails part way, what was already deleted stays
  // deleted.
  RIVUL_COLUMNAR_RETURN_NOT_OK(RemoveContents(fd, target));
  if (::rmdir(target.c_str()) != 0)
    return Status::IOError("Cannot delete directory '", target, "': ", ErrnoText(errno));
  return Status::OK();
}

Status LocalFileSystem::DeleteFile(const std::string& path) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckPath(path));
  struct stat st {};
  // lstat looks at the entry itself, so a link to a directory can be deleted as a link. If lstat
  // fails, unlink below reports the error.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Status::IOError("Cannot delete file '", path, "': it is a directory");
  if (::unlink(path.c_str()) != 0)
    return Status::IOError("Cannot delete file '", path, "': ", ErrnoText(errno));
  return Status::OK();
}

Status LocalFileSystem::Move(const std::string& src, const std::string& dest) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckPath(src));
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckPath(dest));
  // rename replaces an existing dest file in one step. It cannot cross file systems; such a move
  // returns an error and is not retried as a copy.
  if (::rename(src.c_str(), dest.c_str()) != 0)
    return Status::IOError("Failed to rename '", src, "' to '", dest, "': ", ErrnoText(errno));
  return Status::OK();
}

Status LocalFileSystem::CopyFile(const std::string& src, const std::string& dest) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckPath(dest));
  // Opened before the temporary file is created, so a source that cannot be opened leaves nothing
  // to remove.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto in, io::ReadableFile::Open(src));
  // Through a temporary name beside dest, so a failed copy leaves no
  // half-written dest behind.
  const std::string temporary = dest + ".copy." + std::to_string(::getpid()) + "." +
                                std::to_string(g_copy_counter.fetch_add(1));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto out, io::FileOutputStream::Open(temporary));
  Status st;
  // At 1 MiB a full chunk exceeds the output stream's 64 KiB buffer and is written directly.
  std::vector<uint8_t> chunk(1 << 20);
  int64_t position = 0;
  for (;;) {
    auto n = in->ReadAt(position, int64_t(chunk.size()), chunk.data());
    if (!n.ok()) {
      st = n.status();
      break;
    }
    if (*n == 0) break;
    st = out->Write(chunk.data(), *n);
    if (!st.ok()) break;
    position += *n;
  }
  // Close must come before the rename: it writes out the buffered tail and reports any failure, so
  // dest is only replaced by a complete copy.
  if (st.ok()) st = out->Close();
  if (st.ok() && ::rename(temporary.c_str(), dest.c_str()) != 0)
    st = Status::IOError("Failed to copy '", src, "' to '", dest, "': ", ErrnoText(errno));
  // Abort drops buffered bytes that the stream's destructor would otherwise write; after a Close
  // it does nothing.
  if (!st.ok()) {
    (void)out->Abort();
    ::unlink(temporary.c_str());
  }
  return st;
}

Result<std::shared_ptr<io::RandomAccessFile>> LocalFileSystem::OpenInputFile(
    const std::string& path) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckPath(path));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto file, io::ReadableFile::Open(path));
  return std::shared_ptr<io::RandomAccessFile>(std::move(file));
}

Result<std::shared_ptr<io::OutputStream>> LocalFileSystem::OpenOutputStream(
    const std::string& path, const std::shared_ptr<const KeyValueMetadata>&) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckPath(path));
  // The files asked for here are the writer's own: never written through a link.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto stream, io::FileOutputStream::Open(path, false, false));
  return std::shared_ptr<io::OutputStream>(std::move(stream));
}

Result<std::shared_ptr<FileSystem>> FileSystemFromUri(const std::string& uri,
                                                      std::string* out_path) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckPath(uri));
  std::string path;
  // An absolute path is used as it stands, without URI parsing, so a '%' or '?' remains part of
  // the file name.
  if (uri[0] == '/') {
    path = uri;
  } else {
    util::Uri parsed;
    if (!parsed.Parse(uri).ok())
      return Status::Invalid("Expected a URI or an absolute local path, got '", uri, "'");
    if (!parsed.is_file_scheme())
      return Status::NotImplemented("File systems for scheme '", parsed.scheme(),
                                    "' are not available: only local paths and file:// URIs are");
    if (!parsed.host().empty() && parsed.host() != "localhost")
      return Status::Invalid("file:// URI '", uri, "' names the host '", parsed.host(),
                             "': only local files can be reached");
    path = parsed.path();
    if (path.empty() || path[0] != '/')
      return Status::Invalid("file:// URI '", uri, "' has no absolute path");
    // The parsed path is a different string from uri, so the first check does not cover it.
    RIVUL_COLUMNAR_RETURN_NOT_OK(CheckPath(path));
  }
  // Written only on success; on an error the caller's string is untouched.
  if (out_path != nullptr) *out_path = path;
  return std::shared_ptr<FileSystem>(std::make_shared<LocalFileSystem>());
}

}  // namespace rivul::columnar::fs
