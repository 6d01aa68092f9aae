/*
 * Pins down how an Error grows from an inner failure outwards and how callers read it back.
 * Context adds a message frame, attach adds a typed cause without text, and display() joins the
 * messages while find() and os_error() look through the chain. The later tests cover LUMETRA_TRY
 * and with_context through small functions that fail on numbers below 1.
 */
#include "common/error.hpp"

#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <functional>
#include <string>

namespace lumetra {
namespace {

using test::failed_with;
using test::has_value;

// Stand-ins for the typed causes of the program (a failure class, a too-old launcher).
enum class FailureClass { Transient, Integrity };
struct LauncherTooOld {
  std::string current;
  std::string minimum;
};

// system_category makes the value an errno code on POSIX; error codes are equal only when category
// and value both match, so the expected codes below are built here too.
std::error_code os_code(int value) {
  return {value, std::system_category()};
}

// `display` is the text of the whole chain, `message` that of the outermost frame that has any.
// `make` builds the error inside the loop, so each row starts from a new one.
struct DisplayCase {
  const char* name;
  std::function<Error()> make;
  const char* display;
  const char* message;
};

TEST(ErrorDisplay, JoinsShownMessagesOutermostFirst) {
  const DisplayCase cases[] = {
      {"one frame", [] { return Error("manifest not found"); }, "manifest not found",
       "manifest not found"},
      {"os error with context",
       [] { return Error::os(os_code(ENOENT)).context("failed to read runtime update state"); },
       "failed to read runtime update state: No such file or directory",
       "failed to read runtime update state"},
      {"three frames", [] { return Error("c").context("b").context("a"); }, "a: b: c", "a"},
      {"attach shows nothing",
       [] {
         // The attached cause sits between two messages yet leaves no gap: the result has a single
         // ": " and no empty part.
         return Error("digest mismatch").attach(FailureClass::Integrity).context("update failed");
       },
       "update failed: digest mismatch", "update failed"},
      {"attach outermost", [] { return Error("digest mismatch").attach(FailureClass::Integrity); },
       "digest mismatch", "digest mismatch"},
      {"typed cause shows its display",
       [] {
         // The shown text is passed beside the value and not derived from its fields.
         return Error::typed(LauncherTooOld{"4.7.0", "5.0.0"}, "launcher 4.7.0 is older than 5.0.0")
             .context("cannot verify manifest");
       },
       "cannot verify manifest: launcher 4.7.0 is older than 5.0.0", "cannot verify manifest"},
      {"empty context shows nothing", [] { return Error("inner").context(""); }, "inner", "inner"},
  };
  for (const DisplayCase& c : cases) {
    const Error error = c.make();
    EXPECT_EQ(error.display(), c.display) << c.name;
    EXPECT_EQ(error.message(), c.message) << c.name;
  }
}

TEST(ErrorDisplay, FromErrnoTakesTheCurrentErrno) {
  // Nothing may come between this and from_errno, since another call could change errno.
  errno = EACCES;
  const Error error = Error::from_errno("cannot open /x/state.json");
  EXPECT_EQ(error.display(), "cannot open /x/state.json: Permission denied");
  EXPECT_EQ(error.os_error(), os_code(EACCES));
}

// Building the context may change errno (an allocation can): the error is the one of the
// failed call, read before the context was built.
TEST(ErrorDisplay, FromErrnoReadsErrnoBeforeItBuildsTheContext) {
  errno = EACCES;
  const Error error = Error::from_errno([] {
    // Were errno read after this callable ran, the error would carry ENOMEM in place of EACCES.
    errno = ENOMEM;
    return std::string("cannot open /x/state.json");
  });
  EXPECT_EQ(error.display(), "cannot open /x/state.json: Permission denied");
  EXPECT_EQ(error.os_error(), os_code(EACCES));
}

TEST(ErrorCauses, FindSearchesTheWholeChain) {
  // From the inside out the chain is typed cause, context, attached cause, context, so each search
  // has to pass frames of another kind.
  const Error error = Error::typed(LauncherTooOld{"4.7.0", "5.0.0"}, "launcher too old")
                          .context("cannot verify manifest")
                          .attach(FailureClass::Integrity)
                          .context("update failed");
  const auto* too_old = error.find<LauncherTooOld>();
  ASSERT_NE(too_old, nullptr);
  EXPECT_EQ(too_old->current, "4.7.0");
  EXPECT_EQ(too_old->minimum, "5.0.0");
  const auto* failure_class = error.find<FailureClass>();
  ASSERT_NE(failure_class, nullptr);
  EXPECT_EQ(*failure_class, FailureClass::Integrity);
  // A type that was not stored gives null. The messages are not typed causes, so asking for
  // std::string finds none of them, and the enum is not found as an int.
  EXPECT_EQ(error.find<int>(), nullptr);
  EXPECT_EQ(error.find<std::string>(), nullptr);
  EXPECT_EQ(error.display(), "update failed: cannot verify manifest: launcher too old");
}

TEST(ErrorCauses, OutermostCauseOfATypeWins) {
  // Transient is attached first and so lies deeper; the search starts outside and meets Integrity.
  const Error error = Error("x").attach(FailureClass::Transient).attach(FailureClass::Integrity);
  ASSERT_NE(error.find<FailureClass>(), nullptr);
  EXPECT_EQ(*error.find<FailureClass>(), FailureClass::Integrity);
}

// Context frames above an OS error must not hide its code, and an error without one tests as
// false.
TEST(ErrorCauses, OsErrorIsTheFirstOsCodeOfTheChain) {
  EXPECT_FALSE(Error("plain").os_error());
  const Error error = Error::os(os_code(ENOSPC)).context("cannot write /x").context("outer");
  EXPECT_EQ(error.os_error(), os_code(ENOSPC));
}

// If context() on a temporary returned a reference into it, `error` would dangle on the next line;
// a returned value has its lifetime extended by the binding.
TEST(ErrorContext, TemporaryYieldsAnOwnedError) {
  // Bound to a reference, the result must outlive the statement.
  const Error& error = Error("inner").context("outer");
  EXPECT_EQ(error.display(), "outer: inner");
}

Result<int> parse_positive(int value) {
  if (value <= 0) {
    return fail(fmt::format("{} is not positive", value));
  }
  return value;
}

// On failure LUMETRA_TRY returns the error from this function at once, so the multiplication runs
// only on a checked value.
Result<int> doubled(int value) {
  const int checked = LUMETRA_TRY(parse_positive(value));
  return checked * 2;
}

// The inner check sees `a` alone and the outer one sees a + b. nested(2, 3) doubles 5 to 10,
// nested(2, -5) fails on -3, and nested(0, 5) stops at the inner check although the sum would
// pass.
Result<int> nested(int a, int b) {
  // A LUMETRA_TRY inside another one must compile without shadowing.
  return LUMETRA_TRY(doubled(LUMETRA_TRY(parse_positive(a)) + b));
}

// Uses the macro as a bare statement, with the value dropped and the error passed on as a Status
// instead of a Result<int>.
Status check(int value) {
  LUMETRA_TRY(parse_positive(value));
  return {};
}

TEST(ErrorTry, ReturnsTheErrorOrYieldsTheValue) {
  EXPECT_THAT(doubled(4), has_value(8));
  EXPECT_THAT(doubled(-1), failed_with("-1 is not positive"));
  EXPECT_THAT(nested(2, 3), has_value(10));
  EXPECT_THAT(nested(2, -5), failed_with("-3 is not positive"));
  EXPECT_THAT(nested(0, 5), failed_with("0 is not positive"));
  EXPECT_THAT(check(1), test::succeeded());
  EXPECT_THAT(check(0), failed_with("0 is not positive"));
}

// A success passes through with its value intact, and the same call serves both Result and Status.
TEST(ErrorTry, WithContextAddsAFrameOnlyToAFailure) {
  EXPECT_THAT(with_context(doubled(2), "cannot double"), has_value(4));
  EXPECT_THAT(with_context(doubled(0), "cannot double"),
              failed_with("cannot double: 0 is not positive"));
  EXPECT_THAT(with_context(check(0), "check failed"),
              failed_with("check failed: 0 is not positive"));
}

} // namespace
} // namespace lumetra
