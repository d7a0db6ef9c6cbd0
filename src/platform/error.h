// Errors as values.
//
// An `Error` is a cheap, copyable handle to an immutable error. The empty handle means "no error".
// Shared error values (see errs/errs.h) are created once and recognised by identity:
// `err == errs::ErrBadCksum` compares handles, not texts. `Wrap` adds context while keeping the
// cause findable with `Is`. Errors with extra payload (the error aggregate, the server's error
// report) derive from `ErrorImpl` and are found with `As<T>`.
//
// Thread-safety: Error handles are immutable and may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace varnhold {

class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Text() const = 0;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // A new error value with a fixed text.
  static Error New(std::string text);
  // `text` describes the failure in full; `cause` stays findable with Is().
  static Error Wrap(Error cause, std::string text);

  explicit operator bool() const { return impl_ != nullptr; }
  // The error's text; empty for "no error".
  std::string Text() const { return impl_ ? impl_->Text() : std::string(); }

  // Identity, not text.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

  const ErrorImpl* impl() const { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& shared() const { return impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// True when `err` is `target` or wraps it (at any depth).
bool Is(const Error& err, const Error& target);

// The payload of type T in `err` or in one of the errors it wraps; nullptr when there is none.
template <class T>
const T* As(const Error& err);

// Results: a value or an error.
template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

namespace detail {
class WrappedError final : public ErrorImpl {
 public:
  WrappedError(Error cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  const Error& cause() const { return cause_; }

 private:
  Error cause_;
  std::string text_;
};
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  const ErrorImpl* cur = err.impl();
  while (cur != nullptr) {
    if (const auto* hit = dynamic_cast<const T*>(cur)) return hit;
    const auto* wrapped = dynamic_cast<const detail::WrappedError*>(cur);
    cur = wrapped ? wrapped->cause().impl() : nullptr;
  }
  return nullptr;
}

}  // namespace varnhold
