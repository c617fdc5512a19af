/*
 * Keeps each plain error as an immutable, shared node of text plus optional cause, and walks the
 * chain those causes form. Copies of an Error point at one node, which is what makes identity
 * comparison work.
 */
#include "core/error.h"

namespace orv::core {
namespace {

class textError : public ErrorRep {
 public:
  textError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  const Error* Cause() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<const textError>(std::move(text), Error())); }

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const textError>(std::move(text), std::move(cause)));
}

Error Error::cause() const {
  if (!rep_) return Error();
  const Error* c = rep_->Cause();
  return c ? *c : Error();
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e && *e; e = e->rep()->Cause()) {
    if (*e == target) return true;
  }
  // The loop visits only non-empty errors, so this line lets success match success.
  return !err && !target;
}

}  // namespace orv::core
