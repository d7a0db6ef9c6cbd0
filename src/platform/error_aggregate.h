// ErrorAggregate: a list of errors that reads as one error. Its text joins the members' texts,
// in the order they were added, with the separator ("\n" throughout the system). An absent
// error is not added. It is itself an ErrorImpl, so it travels as an ordinary `Error` and callers
// find it with `As<ErrorAggregate>(err)`.
//
// Thread-safety: Add, Errors, Size and Text take an internal mutex; several tasks may add to one
// aggregate at once while another reads it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"

namespace varnhold::platform {

class ErrorAggregate final : public ErrorImpl {
 public:
  explicit ErrorAggregate(std::string separator = "\n") : separator_(std::move(separator)) {}

  // Appends `err`; does nothing for the empty handle.
  void Add(const Error& err);
  // A copy of the members, in the order they were added.
  std::vector<Error> Errors() const;
  std::size_t Size() const;
  bool Empty() const { return Size() == 0; }
  // The members' texts joined with the separator; empty when there are no members.
  std::string Text() const override;

 private:
  std::string separator_;
  mutable std::mutex mu_;
  std::vector<Error> errs_;
};

// A new, empty aggregate and the Error handle that carries it (the handle shares ownership,
// so adding through the pointer is seen by every holder of the handle).
struct AggregateHandle {
  std::shared_ptr<ErrorAggregate> agg;
  Error err;
};
AggregateHandle NewErrorAggregate(std::string separator = "\n");

}  // namespace varnhold::platform
