/*
 * Sorts errno values into those a retry meets again and the rest, and chooses the exception type
 * by that; the text is the same for both.
 */
#include "core/permanent_error.h"

#include <cerrno>
#include <cstring>

namespace rivul {

bool is_permanent_path_error(int error) noexcept {
  switch (error) {
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EROFS:
    case ENAMETOOLONG:
    case ELOOP:
      return true;
    default:
      return false;
  }
}

void throw_path_error(const std::string& what, int error) {
  std::string text = what + ": " + std::strerror(error);
  if (is_permanent_path_error(error)) throw PermanentError(text);
  throw std::runtime_error(text);
}

}  // namespace rivul
