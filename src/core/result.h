#pragma once
// Failures are values: a fallible operation answers its result or a complete,
// user-facing English sentence.
// TRY(expr) passes an error up in one line and otherwise yields the value.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarn {

struct Error {
  std::string message;
};

inline Error error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}  // lets TRY take a Status
  const Error& error() const { return *e_; }
  const std::string& message() const { return e_->message; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace tarn

// Evaluates `expr` (a Result or Status); on failure returns its error from the
// enclosing function, otherwise yields its value:
//   auto folder = TRY(reserve_run_folder(base));
// A statement expression (GCC and Clang), as the value must be yielded from
// inside the macro.
#define TRY(expr)                                           \
  ({                                                        \
    auto&& tarn_try_result_ = (expr);                       \
    if (!tarn_try_result_) return tarn_try_result_.error(); \
    std::move(tarn_try_result_).value();                    \
  })
