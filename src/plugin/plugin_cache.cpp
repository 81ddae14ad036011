/*
 * Plugin bytes go in and the path of a file named by their hash comes out; the same hash later
 * finds that file again. Both directions first settle on a directory through resolve_base_dir,
 * which checks on each call that it is private, and only the write direction may create it. With
 * no override, the process-wide map from base to directory is the shared state, so a lookup finds
 * nothing under a base until a write has made its directory. Storing throws on failure, while
 * looking up turns failure into an empty path.
 */
#include "plugin/plugin_cache.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/private_files.h"
#include "core/sha256.h"

namespace rivul::cluster {

namespace {

// A 64-bit hash is 16 hex digits of four bits each. Uppercase is refused, and so are '/' and '.',
// so an accepted hash stays one plain file name.
bool is_content_hash(const std::string& hash) {
  if (hash.size() != 16) return false;
  for (const char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string temporary_base() {
  const char* tmpdir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).native();
  return ec ? std::string("/tmp") : base;
}

// The directory of this process's cache under each base it has used: made
// once with mkdtemp and remembered, so every store and lookup of the process
// meets the same private directory.
class ProcessDirectories {
 public:
  // The directory for `base`, made now when `create`; empty when not made.
  std::string for_base(const std::string& base, bool create) {
    // Held while the directory is made as well, so two threads that store first under one base
    // cannot make two directories.
    std::lock_guard lock(mutex_);
    if (auto it = dirs_.find(base); it != dirs_.end()) return it->second;
    if (!create) return {};
    // "/tmp//" becomes "/tmp", while "/" alone keeps its one character.
    std::string trimmed = base;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::filesystem::path made;
    try {
      made = make_private_directory(trimmed, "rivul-plugins-");
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("plugin cache: ") + e.what());
    }
    // Recorded only after success, so a failed attempt is tried again next time. The key is the
    // untrimmed base: "/tmp" and "/tmp/" get separate directories.
    return dirs_[base] = made.native();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> dirs_;
};

ProcessDirectories& process_directories() {
  static ProcessDirectories dirs;
  return dirs;
}

// The cache directory, made private when `create`; empty when it does not
// exist yet and `create` is false. Throws when it is not private.
std::string resolve_base_dir(const std::string& override_dir, bool create) {
  std::string dir;
  if (override_dir.empty()) {
    dir = process_directories().for_base(temporary_base(), create);
    if (dir.empty()) return dir;
  } else {
    dir = override_dir;
    if (create) {
      if (const std::string problem = create_private_directory(dir); !problem.empty()) {
        throw std::runtime_error("plugin cache: cannot create " + dir + ": " + problem);
      }
    }
  }
  // Runs for a remembered or existing directory too, not just for a new one.
  if (const std::string problem = private_directory_problem(dir); !problem.empty()) {
    throw std::runtime_error("plugin cache: refusing the directory " + dir + ": " + problem);
  }
  return dir;
}

std::string file_in(const std::string& dir, const std::string& hash) {
  return dir + (dir.ends_with('/') ? "" : "/") + hash + ".dylib";
}

}  // namespace

std::string write_plugin_to_cache(const PluginBinary& binary, const std::string& base_dir_override) {
  const std::string dir = resolve_base_dir(base_dir_override, true);
  const std::string hash = fnv1a_64_hex(binary.bytes);
  // An empty declared hash skips the check; the file name comes from the computed hash either way.
  if (!binary.content_hash.empty() && binary.content_hash != hash) {
    throw std::runtime_error("plugin cache: plugin '" + binary.name + "' declared content_hash " +
                             binary.content_hash + " but its bytes hash to " + hash +
                             "; refusing to cache a module under a name that does not describe it");
  }
  const std::string path = file_in(dir, hash);
  const NewFileResult result = write_new_private_file(path, binary.bytes);
  switch (result.status) {
    case NewFileResult::Status::written:
      return path;
    case NewFileResult::Status::open_failed:
      throw std::runtime_error("plugin cache: cannot open " + path + " for writing");
    case NewFileResult::Status::write_failed:
      throw std::runtime_error("plugin cache: write failed for " + path);
    case NewFileResult::Status::exists:
      break;
  }
  // The name says nothing about trust: what is there is used only when it
  // holds these very bytes.
  const auto present = read_regular_file(path, false);
  if (!present) {
    throw std::runtime_error("plugin cache: refusing " + path + " for plugin '" + binary.name +
                             "': it is not a regular file that can be read (" + std::strerror(errno) + ")");
  }
  // Different bytes can share a 64-bit name, so equality is judged by the longer digest.
  if (sha256_hex(*present) != sha256_hex(binary.bytes)) {
    throw std::runtime_error("plugin cache: refusing " + path + " for plugin '" + binary.name +
                             "': the file there holds other bytes");
  }
  return path;
}

std::string find_plugin_in_cache(const std::string& content_hash, const std::string& base_dir_override) {
  if (!is_content_hash(content_hash)) return {};
  try {
    const std::string dir = resolve_base_dir(base_dir_override, false);
    if (dir.empty()) return {};
    const std::string path = file_in(dir, content_hash);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this name counts as no file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return path;
  } catch (const std::exception&) {
    return {};
  }
}

PluginBinary make_plugin_binary_from_file(const std::string& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("plugin: cannot open " + path);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error("plugin: read failed for " + path);
  PluginBinary binary;
  binary.bytes.resize(static_cast<std::size_t>(size));
  in.seekg(0, std::ios::beg);
  // An empty file skips the read and yields empty bytes with their hash. A file that shrank since
  // it was measured gives a short read, which throws.
  if (size > 0 && !in.read(reinterpret_cast<char*>(binary.bytes.data()), size)) {
    throw std::runtime_error("plugin: read failed for " + path);
  }
  binary.content_hash = fnv1a_64_hex(binary.bytes);
  binary.name = name.empty() ? std::filesystem::path(path).filename().native() : name;
  return binary;
}

}  // namespace rivul::cluster
