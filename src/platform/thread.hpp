#pragma once
// Threads with a stack of a given size, which std::thread cannot ask for.

#include "common/error.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace lumetra::platform {

// Runs `body` on a new thread with `stack_bytes` of stack, named `name` (at most 15
// characters are kept), and waits until it has ended. `body` must not throw. Fails with the
// system's error when the thread cannot be created; `body` has then not run.
[[nodiscard]] Status run_on_own_thread(std::size_t stack_bytes, const std::string& name,
                                       std::function<void()> body);

} // namespace lumetra::platform
