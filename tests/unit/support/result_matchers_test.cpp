/*
 * Checks the matchers and printers for Result and Status values: what they accept, and what text a
 * failing test would show. The helper `explain` runs a matcher against a value and hands back both
 * the verdict and the explanation, so a mismatch can be examined without failing the test. The
 * tests go through success, failure by display text or by attached cause, and plain printing.
 */
#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace lumetra::test {
namespace {

using ::testing::HasSubstr;

// A type made only for these tests, attached to an error so that a matcher can look for it by
// type.
struct Cause {
  int code;
};

template <class M, class R> std::string explain(const M& matcher, const R& result, bool& matched) {
  ::testing::StringMatchResultListener listener;
  // The verdict goes out through `matched` and the explanation is returned, so one call lets a
  // test check both.
  matched = ::testing::ExplainMatchResult(matcher, result, &listener);
  return listener.str();
}

TEST(ResultMatchers, SuccessPrintsTheErrorWhenItFailed) {
  const Result<int> bad = fail(Error("inner").context("outer"));
  const Result<int> good = 7;
  bool matched = true;
  EXPECT_EQ(explain(succeeded(), bad, matched), "which failed with \"outer: inner\"");
  EXPECT_FALSE(matched);
  // With an error there is no value to compare with 7, so the explanation is the error's display,
  // the same as for succeeded().
  EXPECT_EQ(explain(has_value(7), bad, matched), "which failed with \"outer: inner\"");
  EXPECT_FALSE(matched);
  explain(has_value(7), good, matched);
  EXPECT_TRUE(matched);
  explain(has_value(8), good, matched);
  EXPECT_FALSE(matched);
  EXPECT_THAT(good, has_value(::testing::Gt(6)));

  const Status ok;
  const Status not_ok = fail("nope");
  EXPECT_THAT(ok, succeeded());
  EXPECT_EQ(explain(succeeded(), not_ok, matched), "which failed with \"nope\"");
  EXPECT_FALSE(matched);
}

TEST(ResultMatchers, FailureMatchesTheDisplayOrACause) {
  // Context goes in front of the message: "inner" with the context "outer" displays as "outer:
  // inner". The attached Cause does not appear in that text.
  const Result<std::string> bad = fail(Error("inner").attach(Cause{3}).context("outer"));
  const Result<std::string> good = std::string("x");
  EXPECT_THAT(bad, failed());
  EXPECT_THAT(bad, failed_with("outer: inner"));
  EXPECT_THAT(bad, failed_with(HasSubstr("inner")));
  EXPECT_THAT(bad, failed_with_cause<Cause>());
  // The search goes by the attached type: Cause holds an int, but an int was not attached.
  EXPECT_THAT(bad, ::testing::Not(failed_with_cause<int>()));
  EXPECT_THAT(good, ::testing::Not(failed()));
  bool matched = true;
  EXPECT_EQ(explain(failed_with("other"), bad, matched), "whose display is \"outer: inner\"");
  EXPECT_FALSE(matched);
  EXPECT_EQ(explain(failed(), good, matched), "which succeeded");
  EXPECT_FALSE(matched);
}

TEST(ResultMatchers, PrintsResultsReadably) {
  // The value is printed only where there is one: a Result<int> shows its 5, a Status just
  // "success".
  EXPECT_EQ(::testing::PrintToString(Result<int>(fail("boom"))), "error \"boom\"");
  EXPECT_EQ(::testing::PrintToString(Result<int>(5)), "success with 5");
  EXPECT_EQ(::testing::PrintToString(Status()), "success");
}

} // namespace
} // namespace lumetra::test
