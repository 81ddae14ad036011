#pragma once

// The per-process store of plugin libraries that jobs carry: bytes become a
// file named by the content hash, so a peer that holds a library can be sent
// its hash alone. The store is a private directory; a file already at a name
// is used only when its SHA-256 equals that of the bytes being stored.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cluster/content_hash.h"

namespace rivul::cluster {

// A plugin library as it travels with a job.
struct PluginBinary {
  std::string name;          // the file name or the name the client gave it
  std::string content_hash;  // fnv1a_64_hex of bytes, or empty; alone: a reference by hash
  std::vector<std::byte> bytes;
};

// Stores the library and returns the path of its file: <dir>/<hash>.dylib.
// The directory is `base_dir_override` when non-empty (created 0700 when
// missing), else this process's private directory under TMPDIR (or the
// system's temporary directory), made once per base with mkdtemp. Throws
// std::runtime_error when the directory is not private, when a declared
// content hash does not describe the bytes, when something other than these
// very bytes is already at the path, or when the file cannot be written.
std::string write_plugin_to_cache(const PluginBinary& binary, const std::string& base_dir_override);

// The path of the cached file for a 16-digit lowercase content hash; empty
// when there is none (or the hash is malformed, or the directory is not
// private). Never throws.
std::string find_plugin_in_cache(const std::string& content_hash, const std::string& base_dir_override);

// The library at `path` with its content hash; `name` defaults to the file
// name. Throws std::runtime_error when the file cannot be read.
PluginBinary make_plugin_binary_from_file(const std::string& path, const std::string& name);

}  // namespace rivul::cluster
