#pragma once

// The file system a table root names: a local path (made absolute against
// the working directory) or a file:// URI. No remote storage is reachable.

#include <memory>
#include <string>

#include "columnar/filesystem.h"

namespace rivul::connectors {

// The file system of `root`, and in `path` the root's path inside it.
// Throws std::runtime_error: "cannot parse <root>: <status>" for a file:// URI
// that does not parse, the unavailability of s3://, "cannot open <root>:
// <status>" for any other scheme.
std::shared_ptr<columnar::fs::FileSystem> filesystem_from_uri(const std::string& root, std::string& path);

}  // namespace rivul::connectors
