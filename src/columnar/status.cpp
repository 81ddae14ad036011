#include "columnar/status.h"

#include <cstdio>
#include <cstdlib>

namespace rivul::columnar {

Status::Status(StatusCode code, std::string message) {
  if (code != StatusCode::OK) state_ = std::make_unique<State>(State{code, std::move(message)});
}

Status::Status(const Status& other)
    : state_(other.state_ ? std::make_unique<State>(*other.state_) : nullptr) {}

Status& Status::operator=(const Status& other) {
  if (this != &other) state_ = other.state_ ? std::make_unique<State>(*other.state_) : nullptr;
  return *this;
}

const std::string& Status::message() const noexcept {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

std::string_view Status::CodeAsString(StatusCode code) noexcept {
  switch (code) {
    case StatusCode::OK: return "OK";
    case StatusCode::OutOfMemory: return "Out of memory";
    case StatusCode::KeyError: return "Key error";
    case StatusCode::TypeError: return "Type error";
    case StatusCode::Invalid: return "Invalid";
    case StatusCode::IOError: return "IOError";
    case StatusCode::CapacityError: return "Capacity error";
    case StatusCode::IndexError: return "Index error";
    case StatusCode::Cancelled: return "Cancelled";
    case StatusCode::UnknownError: return "Unknown error";
    case StatusCode::NotImplemented: return "NotImplemented";
    case StatusCode::SerializationError: return "Serialization error";
  }
  return "Unknown error";
}

std::string_view Status::CodeAsString() const noexcept { return CodeAsString(code()); }

std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string out(CodeAsString());
  out += ": ";
  out += state_->message;
  return out;
}

void Status::Abort() const {
  if (ok()) return;
  std::fprintf(stderr, "fatal columnar error: %s\n", ToString().c_str());
  std::abort();
}

bool operator==(const Status& a, const Status& b) noexcept {
  if (a.ok() || b.ok()) return a.ok() == b.ok();
  return a.code() == b.code() && a.message() == b.message();
}

}  // namespace rivul::columnar
