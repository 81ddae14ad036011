#pragma once

// Generic URIs (scheme://[user@]host[:port]/path?query#fragment), enough to
// tell a file:// location from anything else and take its path apart.

#include <cstdint>
#include <string>

#include "columnar/status.h"

namespace rivul::columnar::util {

class Uri {
 public:
  // Invalid for text without a scheme, with a bad port or a bad
  // percent-escape.
  Status Parse(const std::string& text);
  static Result<Uri> FromString(const std::string& text);

  // Lower-cased.
  const std::string& scheme() const { return scheme_; }
  bool has_host() const { return has_authority_; }
  const std::string& host() const { return host_; }
  // -1 without a port.
  int32_t port() const { return port_; }
  const std::string& username() const { return username_; }
  // Percent-decoded.
  const std::string& path() const { return path_; }
  // Undecoded, without the '?'.
  const std::string& query_string() const { return query_; }
  bool is_file_scheme() const { return scheme_ == "file"; }
  // The text as parsed.
  const std::string& ToString() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  bool has_authority_ = false;
  std::string username_;
  std::string host_;
  int32_t port_ = -1;
  std::string path_;
  std::string query_;
};

}  // namespace rivul::columnar::util
