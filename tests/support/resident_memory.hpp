#pragma once
// How much memory this test process holds, for tests that a hostile peer cannot make a
// server in the same process grow without bound.

#include <cstddef>

namespace lumetra::test {

// The resident set of this process in KiB (VmRSS of /proc/self/status); 0 when unknown.
[[nodiscard]] std::size_t resident_kib();

} // namespace lumetra::test
