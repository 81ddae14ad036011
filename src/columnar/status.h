#pragma once

// Error reporting for the columnar module: every fallible operation returns a
// Status or a Result<T>. ToString gives "Code name: message".

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace rivul::columnar {

enum class StatusCode : std::int8_t {
  OK = 0,
  OutOfMemory = 1,
  KeyError = 2,
  TypeError = 3,
  Invalid = 4,
  IOError = 5,
  CapacityError = 6,
  IndexError = 7,
  Cancelled = 8,
  UnknownError = 9,
  NotImplemented = 10,
  SerializationError = 11,
};

namespace detail {

inline void append_arg(std::string& out, std::string_view s) { out.append(s); }
inline void append_arg(std::string& out, const char* s) { out.append(s); }
inline void append_arg(std::string& out, const std::string& s) { out.append(s); }
inline void append_arg(std::string& out, char c) { out.push_back(c); }
inline void append_arg(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <typename T>
  requires std::is_arithmetic_v<T>
void append_arg(std::string& out, T v) {
  out.append(std::to_string(v));
}

template <typename... Args>
std::string concat(Args&&... args) {
  std::string out;
  (append_arg(out, std::forward<Args>(args)), ...);
  return out;
}

}  // namespace detail

class [[nodiscard]] Status {
 public:
  Status() noexcept = default;
  Status(StatusCode code, std::string message);
  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;
  ~Status() = default;

  static Status OK() { return Status(); }

  // Factories concatenate their arguments: Status::Invalid("bad length ", n).
  template <typename... Args>
  static Status OutOfMemory(Args&&... args) {
    return Status(StatusCode::OutOfMemory, detail::concat(std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Status KeyError(Args&&... args) {
    return Status(StatusCode::KeyError, detail::concat(std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Status TypeError(Args&&... args) {
    return Status(StatusCode::TypeError, detail::concat(std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Status Invalid(Args&&... args) {
    return Status(StatusCode::Invalid, detail::concat(std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Status IOError(Args&&... args) {
    return Status(StatusCode::IOError, detail::concat(std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Status CapacityError(Args&&... args) {
    return Status(StatusCode::CapacityError, detail::concat(std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Status IndexError(Args&&... args) {
    return Status(StatusCode::IndexError, detail::concat(std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Status Cancelled(Args&&... args) {
    return Status(StatusCode::Cancelled, detail::concat(std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Status UnknownError(Args&&... args) {
    return Status(StatusCode::UnknownError, detail::concat(std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Status NotImplemented(Args&&... args) {
    return Status(StatusCode::NotImplemented, detail::concat(std::forward<Args>(args)...));
  }
  template <typename... Args>
  static Status SerializationError(Args&&... args) {
    return Status(StatusCode::SerializationError, detail::concat(std::forward<Args>(args)...));
  }

  bool ok() const noexcept { return state_ == nullptr; }
  StatusCode code() const noexcept { return state_ ? state_->code : StatusCode::OK; }
  // Empty for OK.
  const std::string& message() const noexcept;

  bool IsOutOfMemory() const noexcept { return code() == StatusCode::OutOfMemory; }
  bool IsKeyError() const noexcept { return code() == StatusCode::KeyError; }
  bool IsTypeError() const noexcept { return code() == StatusCode::TypeError; }
  bool IsInvalid() const noexcept { return code() == StatusCode::Invalid; }
  bool IsIOError() const noexcept { return code() == StatusCode::IOError; }
  bool IsCapacityError() const noexcept { return code() == StatusCode::CapacityError; }
  bool IsIndexError() const noexcept { return code() == StatusCode::IndexError; }
  bool IsCancelled() const noexcept { return code() == StatusCode::Cancelled; }
  bool IsUnknownError() const noexcept { return code() == StatusCode::UnknownError; }
  bool IsNotImplemented() const noexcept { return code() == StatusCode::NotImplemented; }
  bool IsSerializationError() const noexcept { return code() == StatusCode::SerializationError; }

  // "OK", or "Invalid: message".
  std::string ToString() const;
  // The code's name alone: "Key error", "Invalid", ...
  std::string_view CodeAsString() const noexcept;
  static std::string_view CodeAsString(StatusCode code) noexcept;

  // Same code, message prefixed (for adding context while propagating).
  template <typename... Args>
  Status WithPrefix(Args&&... args) const {
    if (ok()) return *this;
    return Status(code(), detail::concat(std::forward<Args>(args)...) + message());
  }
  template <typename... Args>
  Status WithMessage(Args&&... args) const {
    if (ok()) return *this;
    return Status(code(), detail::concat(std::forward<Args>(args)...));
  }

  // Aborts the process with the text when not OK. For tests and invariants.
  void Abort() const;

  friend bool operator==(const Status& a, const Status& b) noexcept;

 private:
  struct State {
    StatusCode code;
    std::string message;
  };
  std::unique_ptr<State> state_;
};

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T>, "Result<T&> is not supported");
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Status>, "use Status directly");

 public:
  // An error Result. Passing an OK status is a programming fault and becomes
  // an UnknownError so that a value is never read from an empty Result.
  Result(Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    if (status_.ok()) status_ = Status::UnknownError("Result constructed from an OK status");
  }
  Result(const T& value) { construct(value); }   // NOLINT
  Result(T&& value) { construct(std::move(value)); }  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Status> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result<T>>)
  Result(U&& value) {  // NOLINT
    construct(std::forward<U>(value));
  }
  // Converting from a Result of a convertible type (shared_ptr<Derived> to
  // shared_ptr<Base>).
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<U, T>)
  Result(Result<U>&& other) {  // NOLINT
    if (other.ok()) {
      construct(std::move(other).ValueUnsafe());
    } else {
      status_ = std::move(other).status();
    }
  }

  Result(const Result& other) : status_(other.status_) {
    if (other.has_value_) construct(other.value_ref());
  }
  // The source keeps its status so that it stays a valid (moved-from) Result.
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : status_(other.status_) {
    if (other.has_value_) construct(std::move(other.value_ref()));
  }
  Result& operator=(const Result& other) {
    if (this != &other) {
      destroy();
      status_ = other.status_;
      if (other.has_value_) construct(other.value_ref());
    }
    return *this;
  }
  Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      destroy();
      status_ = other.status_;
      if (other.has_value_) construct(std::move(other.value_ref()));
    }
    return *this;
  }
  ~Result() { destroy(); }

  bool ok() const noexcept { return status_.ok(); }
  const Status& status() const& noexcept { return status_; }
  Status status() && { return std::move(status_); }

  const T& ValueOrDie() const& {
    if (!ok()) status_.Abort();
    return value_ref();
  }
  T& ValueOrDie() & {
    if (!ok()) status_.Abort();
    return value_ref();
  }
  T ValueOrDie() && {
    if (!ok()) status_.Abort();
    return std::move(value_ref());
  }

  const T& ValueUnsafe() const& { return value_ref(); }
  T& ValueUnsafe() & { return value_ref(); }
  T ValueUnsafe() && { return std::move(value_ref()); }
  T MoveValueUnsafe() { return std::move(value_ref()); }

  template <typename U>
  T ValueOr(U&& alternative) && {
    if (ok()) return std::move(value_ref());
    return T(std::forward<U>(alternative));
  }

  // Moves the value into *out, or returns the error.
  Status Value(T* out) && {
    if (!ok()) return std::move(status_);
    *out = std::move(value_ref());
    return Status::OK();
  }

  const T& operator*() const& { return ValueOrDie(); }
  T& operator*() & { return ValueOrDie(); }
  T operator*() && { return std::move(*this).ValueOrDie(); }
  const T* operator->() const { return &ValueOrDie(); }
  T* operator->() { return &ValueOrDie(); }

 private:
  template <typename... A>
  void construct(A&&... a) {
    ::new (static_cast<void*>(&storage_)) T(std::forward<A>(a)...);
    has_value_ = true;
  }
  void destroy() {
    if (has_value_) value_ref().~T();
    has_value_ = false;
  }
  T& value_ref() { return *std::launder(reinterpret_cast<T*>(&storage_)); }
  const T& value_ref() const { return *std::launder(reinterpret_cast<const T*>(&storage_)); }

  Status status_;
  bool has_value_ = false;
  alignas(T) unsigned char storage_[sizeof(T)];
};

namespace detail {
inline const Status& to_status(const Status& s) { return s; }
inline Status to_status(Status&& s) { return std::move(s); }
template <typename T>
const Status& to_status(const Result<T>& r) {
  return r.status();
}
template <typename T>
Status to_status(Result<T>&& r) {
  return std::move(r).status();
}
}  // namespace detail

}  // namespace rivul::columnar

#define RIVUL_COLUMNAR_CONCAT_INNER(a, b) a##b
#define RIVUL_COLUMNAR_CONCAT(a, b) RIVUL_COLUMNAR_CONCAT_INNER(a, b)

// Returns the status of `expr` (a Status or a Result) from the enclosing
// function when it is not OK.
#define RIVUL_COLUMNAR_RETURN_NOT_OK(expr)                                          \
  do {                                                                              \
    auto&& _rivul_st = (expr);                                                      \
    if (!_rivul_st.ok()) [[unlikely]]                                               \
      return ::rivul::columnar::detail::to_status(                                  \
          std::forward<decltype(_rivul_st)>(_rivul_st));                            \
  } while (false)

#define RIVUL_COLUMNAR_ASSIGN_OR_RAISE_IMPL(result_name, lhs, rexpr) \
  auto&& result_name = (rexpr);                                      \
  if (!result_name.ok()) [[unlikely]]                                \
    return std::move(result_name).status();                          \
  lhs = std::move(result_name).ValueUnsafe()

// `lhs` may be a declaration (`auto x`, `std::shared_ptr<Array> a`) or an
// existing lvalue. Returns the error from the enclosing function.
#define RIVUL_COLUMNAR_ASSIGN_OR_RAISE(lhs, rexpr) \
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE_IMPL(             \
      RIVUL_COLUMNAR_CONCAT(_rivul_result_, __COUNTER__), lhs, rexpr)
