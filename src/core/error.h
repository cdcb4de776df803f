// Error values and results. Nothing is thrown across module boundaries: an
// operation returns an Error (empty on success) or a Result<T>.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace velto {

// The few classifications callers test for. They survive wrapping: is() walks
// the cause chain.
enum class ErrorKind {
  Other,
  PermissionDenied,
  DeadlineExceeded,
  Canceled,
  ClosedPipe,
  EndOfStream,            // the stream ended normally ("EOF")
  UnexpectedEndOfStream,  // it ended in the middle of what was being read
  NotFound,
  // What an ADO provider's failure means, told by its HRESULT: the words come
  // in the language of the Windows installation.
  ProviderNotFound,     // provider (or ADO itself) not installed for this bitness
  ProviderUnspecified,  // E_FAIL without a word of the provider's own
  Undescribed,          // a code that nobody has words for
};

class Error {
 public:
  Error() = default;  // no error

  static Error make(std::string message, ErrorKind kind = ErrorKind::Other) {
    return Error(std::make_shared<const Rep>(Rep{std::move(message), kind, nullptr}));
  }

  // A new error whose text is the whole of `message` and whose cause is kept
  // reachable (the "%w" of the error texts).
  static Error wrapWithText(std::string message, Error cause) {
    return Error(std::make_shared<const Rep>(Rep{std::move(message), ErrorKind::Other, std::move(cause.rep_)}));
  }

  // "prefix: cause text", the usual way an error passes a layer.
  static Error wrap(std::string_view prefix, Error cause) {
    std::string text;
    text.reserve(prefix.size() + 2 + cause.message().size());
    text.append(prefix).append(": ").append(cause.message());
    return wrapWithText(std::move(text), std::move(cause));
  }

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool ok() const noexcept { return rep_ == nullptr; }

  const std::string& message() const noexcept {
    static const std::string empty;
    return rep_ ? rep_->message : empty;
  }

  ErrorKind kind() const noexcept { return rep_ ? rep_->kind : ErrorKind::Other; }

  // The wrapped error; empty when there is none.
  Error cause() const noexcept { return rep_ ? Error(rep_->cause) : Error(); }

  // True when this error or any of its causes carries the kind.
  bool is(ErrorKind k) const noexcept {
    for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
      if (r->kind == k) return true;
    }
    return false;
  }

 private:
  struct Rep {
    std::string message;
    ErrorKind kind;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// fmt-formatted error text.
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::make(fmt::format(f, std::forward<Args>(args)...));
}

// Value or error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T val) : v_(std::move(val)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; an empty Error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velto

template <>
struct fmt::formatter<velto::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velto::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
