#pragma once
// Small helpers of the runtime tests: the folder-name form of a version the test knows to be
// valid, and a reporter that drops the notices.

#include "platform/reporter.hpp"
#include "runtime/data_paths.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace lumetra::runtime {

inline VersionDir version_dir(std::string_view version) {
  auto made = VersionDir::make(version);
  EXPECT_TRUE(made.has_value()) << version;
  return made ? *made : VersionDir::make("0.0.0").value();
}

// A reporter for calls whose notices the test does not look at.
inline const platform::terminal::Reporter ignore_notice{};

} // namespace lumetra::runtime
