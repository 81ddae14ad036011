/*
 * Splits a URI into scheme, user, host, port, path and query by cutting pieces off a shrinking
 * copy of the text. FromString runs Parse on a fresh Uri and passes its status on. Parse resets
 * the object first and stops at the first error, so after a failure the fields set up to that
 * point remain. Only the path goes through PercentDecode; user, host and query stay as written.
 */
#include "columnar/uri.h"

#include <cctype>

namespace rivul::columnar::util {
namespace {

// -1 marks a character that is no hex digit, so PercentDecode can tell a bad digit by its sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(const std::string& text, const std::string& part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      out += part[i];
      continue;
    }
    // Both digits must lie inside part, so a trailing %4 is a bad escape, while %2F gives 2 * 16 +
    // 15 = 47, a slash.
    const int hi = i + 2 < part.size() ? HexValue(part[i + 1]) : -1;
    const int lo = i + 2 < part.size() ? HexValue(part[i + 2]) : -1;
    if (hi < 0 || lo < 0)
      return Status::Invalid("Cannot parse URI '", text, "': bad percent-escape");
    const char c = char(hi * 16 + lo);
    if (c == '\0') return Status::Invalid("Cannot parse URI '", text, "': NUL byte in path");
    out += c;
    i += 2;
  }
  return out;
}

}  // namespace

Status Uri::Parse(const std::string& text) {
  *this = Uri();
  text_ = text;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  size_t i = 0;
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
    return Status::Invalid("Cannot parse URI '", text, "': no scheme");
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  if (i >= text.size() || text[i] != ':')
    return Status::Invalid("Cannot parse URI '", text, "': no scheme");
  for (size_t k = 0; k < i; ++k)
    scheme_ += char(std::tolower(static_cast<unsigned char>(text[k])));
  ++i;
  std::string rest = text.substr(i);
  // The fragment is cut before the query is looked for, since a '?' after the '#' belongs to the
  // fragment.
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  const size_t question = rest.find('?');
  if (question != std::string::npos) {
    query_ = rest.substr(question + 1);
    rest.resize(question);
  }
  if (rest.rfind("//", 0) == 0) {
    has_authority_ = true;
    const size_t slash = rest.find('/', 2);
    std::string authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      // Of user:pw@host only user is kept here; the part after the colon goes into no field but
      // text_.
      username_ = authority.substr(0, authority.find(':') < at ? authority.find(':') : at);
      authority = authority.substr(at + 1);
    }
    size_t colon = std::string::npos;
    if (!authority.empty() && authority[0] == '[') {
      // An IPv6 address has colons of its own, so the port is looked for only behind the ']':
      // [::1]:8080 gives host [::1], brackets included, and port 8080.
      const size_t close = authority.find(']');
      if (close == std::string::npos)
        return Status::Invalid("Cannot parse URI '", text, "': unterminated IPv6 address");
      host_ = authority.substr(0, close + 1);
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':')
          return Status::Invalid("Cannot parse URI '", text, "': bad host");
        colon = close + 1;
      }
    } else {
      colon = authority.find(':');
      host_ = authority.substr(0, colon);
    }
    if (colon != std::string::npos) {
      const std::string port = authority.substr(colon + 1);
      if (!port.empty()) {
        int64_t value = 0;
        for (char c : port) {
          // Testing value before each multiplication keeps it at 655359 or less however many
          // digits follow. The test after the loop catches a last digit that goes over, as in
          // 65536.
          if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535)
            return Status::Invalid("Cannot parse URI '", text, "': bad port '", port, "'");
          value = value * 10 + (c - '0');
        }
        if (value > 65535)
          return Status::Invalid("Cannot parse URI '", text, "': bad port '", port, "'");
        port_ = int32_t(value);
      }
    }
  }
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(path_, PercentDecode(text, rest));
  return Status::OK();
}

Result<Uri> Uri::FromString(const std::string& text) {
  Uri uri;
  RIVUL_COLUMNAR_RETURN_NOT_OK(uri.Parse(text));
  return uri;
}

}  // namespace rivul::columnar::util
