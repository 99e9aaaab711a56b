#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelk {

// What kind of failure an Error is; callers branch on it, users read the message.
enum class Errc {
  other,
  unsupported,     // an input the reader does not support
  unexpected_eof,  // the input ended inside an item
  invalid_data,    // malformed input
  write_zero,      // a write accepted no bytes
  timed_out,
  not_found,
  already_exists,
  permission_denied,
  cancelled,
  limit_exceeded,
};

// A failure: a kind and one line of text saying what failed where.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Errc code = Errc::other)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  Errc code() const { return code_; }

  // Prepends "what: " to the message ("parse node-key.json: ...").
  Error context(std::string_view what) const& {
    Error e = *this;
    e.message_.insert(0, std::string(what) + ": ");
    return e;
  }
  Error context(std::string_view what) && {
    message_.insert(0, std::string(what) + ": ");
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  Errc code_ = Errc::other;
};

// A value or the Error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, Error>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(value()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T& value() & {
    assert(has_value());
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    assert(has_value());
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    assert(has_value());
    return std::move(*std::get_if<0>(&v_));
  }

  const Error& error() const& {
    assert(!has_value());
    return *std::get_if<1>(&v_);
  }
  Error&& error() && {
    assert(!has_value());
    return std::move(*std::get_if<1>(&v_));
  }

  // The same result with "what: " prepended to a failure's message.
  Result context(std::string_view what) && {
    if (!has_value()) return std::move(*std::get_if<1>(&v_)).context(what);
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  const Error& error() const& {
    assert(failed_);
    return error_;
  }
  Error&& error() && {
    assert(failed_);
    return std::move(error_);
  }

  Result context(std::string_view what) && {
    if (failed_) error_ = std::move(error_).context(what);
    return std::move(*this);
  }

 private:
  Error error_;
  bool failed_ = false;
};

inline Result<void> ok() {
  return {};
}

}  // namespace zelk

// Evaluates a Result; on failure returns its Error from the enclosing function,
// otherwise yields the value. (Not for coroutines: use an explicit check there.)
#define ZELK_TRY(...)                                                  \
  ({                                                                   \
    auto zelk_try_result_ = (__VA_ARGS__);                             \
    if (!zelk_try_result_) return std::move(zelk_try_result_).error(); \
    std::move(zelk_try_result_).value();                               \
  })
