/*
 * Builds plain and wrapped error values, and tests an error chain for a given error by identity.
 */
#include "platform/error.h"

namespace varnhold {
namespace {
class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};
}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error Error::Wrap(Error cause, std::string text) {
  return Error(std::make_shared<detail::WrappedError>(std::move(cause), std::move(text)));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty error.
  if (!target) return !err;
  const ErrorImpl* cur = err.impl();
  while (cur != nullptr) {
    // This compares pointers, not texts. The walk follows causes only through WrappedError and
    // stops at any other kind of error.
    if (cur == target.impl()) return true;
    const auto* wrapped = dynamic_cast<const detail::WrappedError*>(cur);
    cur = wrapped ? wrapped->cause().impl() : nullptr;
  }
  return false;
}

}  // namespace varnhold
