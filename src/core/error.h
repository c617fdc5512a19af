// Error values: an empty Error means success.
//
// Fixed errors are named constants made once with Error::Fixed and compared by identity, so two
// errors with the same text but different origins stay different. Typed errors derive from
// ErrorRep and carry their own fields; As<T>() finds one along the cause chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orv::core {

class Error;

// The representation behind an Error. Derive from it for a typed error and override Message().
class ErrorRep {
 public:
  virtual ~ErrorRep() = default;
  // The full text of the error, including the text of its cause when the error wraps one.
  virtual std::string Message() const = 0;
  // The wrapped error, empty when none.
  virtual const Error* Cause() const { return nullptr; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}

  // A plain error with the given text.
  static Error New(std::string text);
  // A plain error with the given text and a cause (the cause's text is not appended; write it
  // into the text, as Errorf does).
  static Error Wrap(std::string text, Error cause);
  // A fixed error: keep the result in a constant and compare against it with ==.
  static Error Fixed(std::string text) { return New(std::move(text)); }
  // A typed error.
  template <class T, class... A>
  static Error Make(A&&... args) {
    static_assert(std::is_base_of_v<ErrorRep, T>);
    return Error(std::make_shared<const T>(std::forward<A>(args)...));
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  // The error's text; "<nil>" for success, as an unset error prints.
  std::string text() const { return rep_ ? rep_->Message() : std::string("<nil>"); }
  std::string String() const { return text(); }
  // The direct cause, or an empty Error.
  Error cause() const;
  const ErrorRep* rep() const { return rep_.get(); }

  // Identity: the same error value (a copy of the same constant or of the same returned error).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  std::shared_ptr<const ErrorRep> rep_;
};

// Whether err or any error in its cause chain is target (by identity).
bool Is(const Error& err, const Error& target);

// The first error of type T in err's cause chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->rep()->Cause()) {
    if (auto* t = dynamic_cast<const T*>(e->rep())) return t;
  }
  return nullptr;
}

// The result of an operation that yields a value or an error.
template <class T>
using Result = std::pair<T, Error>;

}  // namespace orv::core
