/*
 * Keeps errors under a mutex and joins their texts; NewErrorAggregate hands back the aggregate
 * together with an Error that shares it.
 */
#include "platform/error_aggregate.h"

namespace varnhold::platform {

void ErrorAggregate::Add(const Error& err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  errs_.push_back(err);
}

std::vector<Error> ErrorAggregate::Errors() const {
  std::lock_guard lock(mu_);
  return errs_;
}

std::size_t ErrorAggregate::Size() const {
  std::lock_guard lock(mu_);
  return errs_.size();
}

std::string ErrorAggregate::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (std::size_t i = 0; i < errs_.size(); ++i) {
    // The separator goes only between members: "a" and "b" with ", " give "a, b".
    if (i > 0) out += separator_;
    out += errs_[i].Text();
  }
  return out;
}

AggregateHandle NewErrorAggregate(std::string separator) {
  auto agg = std::make_shared<ErrorAggregate>(std::move(separator));
  Error err(agg);
  return {std::move(agg), std::move(err)};
}

}  // namespace varnhold::platform
