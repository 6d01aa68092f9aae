#pragma once
// Failure classes travel inside errors: a silent frame carrying `Classified`, found again by
// searching the chain. An error without one counts as transient.

#include "common/error.hpp"
#include "runtime/update_state.hpp"

namespace lumetra::runtime {

struct Classified {
  FailureClass failure_class;
};

// `error` marked with `failure_class`; its display is unchanged.
[[nodiscard]] inline Error classify(Error error, FailureClass failure_class) {
  return std::move(error).attach(Classified{failure_class});
}

// The outermost class in the chain, else transient.
[[nodiscard]] inline FailureClass failure_class_of(const Error& error) {
  const Classified* found = error.find<Classified>();
  return found != nullptr ? found->failure_class : FailureClass::Transient;
}

} // namespace lumetra::runtime
