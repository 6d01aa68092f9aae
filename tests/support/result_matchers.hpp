#pragma once
// gmock matchers for Result<T>, which print the error's display form when a result that
// should have succeeded failed:
//
//   EXPECT_THAT(read_file(path), succeeded());
//   EXPECT_THAT(read_file(path), has_value("content"));
//   EXPECT_THAT(read_file(path), has_value(HasSubstr("con")));
//   EXPECT_THAT(read_file(path), failed());
//   EXPECT_THAT(read_file(path), failed_with("cannot open /x: No such file or directory"));
//   EXPECT_THAT(read_file(path), failed_with(HasSubstr("No such file")));
//   EXPECT_THAT(result, failed_with_cause<LauncherTooOld>());
//
// LUMETRA_ASSERT_OK(expr) ends the test when the Result failed, printing the display form.

#include "common/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace lumetra {

// How gtest prints errors and results in failure messages (found by argument-dependent
// lookup, also for std::expected<T, Error>).
inline void PrintTo(const Error& error, std::ostream* os) {
  *os << "error \"" << error.display() << "\"";
}

template <class T> void PrintTo(const std::expected<T, Error>& result, std::ostream* os) {
  if (!result) {
    PrintTo(result.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "success";
  } else {
    *os << "success with " << ::testing::PrintToString(*result);
  }
}

namespace test {
namespace detail {

// Matches a successful result whose value matches the inner matcher (none for Result<void>).
template <class R, class Value> class SucceededImpl : public ::testing::MatcherInterface<R> {
public:
  explicit SucceededImpl(::testing::Matcher<const Value&> inner) : m_inner(std::move(inner)) {}

  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (!result) {
      *listener << "which failed with \"" << result.error().display() << "\"";
      return false;
    }
    if constexpr (std::is_void_v<Value>) {
      return true;
    } else {
      return ::testing::ExplainMatchResult(m_inner, *result, listener);
    }
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "succeeded with a value that ";
    m_inner.DescribeTo(os);
  }

private:
  ::testing::Matcher<const Value&> m_inner;
};

template <class R> class SucceededImpl<R, void> : public ::testing::MatcherInterface<R> {
public:
  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (!result) {
      *listener << "which failed with \"" << result.error().display() << "\"";
    }
    return result.has_value();
  }
  void DescribeTo(std::ostream* os) const override { *os << "succeeded"; }
};

// Matches a failed result whose error matches the inner matcher.
template <class R> class FailedImpl : public ::testing::MatcherInterface<R> {
public:
  explicit FailedImpl(::testing::Matcher<const Error&> inner) : m_inner(std::move(inner)) {}

  bool MatchAndExplain(R result, ::testing::MatchResultListener* listener) const override {
    if (result) {
      *listener << "which succeeded";
      return false;
    }
    return m_inner.MatchAndExplain(result.error(), listener);
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "failed with an error that ";
    m_inner.DescribeTo(os);
  }

private:
  ::testing::Matcher<const Error&> m_inner;
};

// The polymorphic forms, made into the typed matchers when gmock asks for one.
template <class M> class Succeeded {
public:
  explicit Succeeded(M inner) : m_inner(std::move(inner)) {}
  template <class R> operator ::testing::Matcher<R>() const { // NOLINT(google-explicit-constructor)
    using Value = typename std::remove_cvref_t<R>::value_type;
    if constexpr (std::is_void_v<Value>) {
      return ::testing::Matcher<R>(new SucceededImpl<R, void>());
    } else {
      return ::testing::Matcher<R>(
          new SucceededImpl<R, Value>(::testing::SafeMatcherCast<const Value&>(m_inner)));
    }
  }

private:
  M m_inner;
};

class Failed {
public:
  explicit Failed(::testing::Matcher<const Error&> inner) : m_inner(std::move(inner)) {}
  template <class R> operator ::testing::Matcher<R>() const { // NOLINT(google-explicit-constructor)
    return ::testing::Matcher<R>(new FailedImpl<R>(m_inner));
  }

private:
  ::testing::Matcher<const Error&> m_inner;
};

class DisplayIs : public ::testing::MatcherInterface<const Error&> {
public:
  explicit DisplayIs(::testing::Matcher<const std::string&> inner) : m_inner(std::move(inner)) {}
  bool MatchAndExplain(const Error& error,
                       ::testing::MatchResultListener* listener) const override {
    *listener << "whose display is \"" << error.display() << "\"";
    return m_inner.Matches(error.display());
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "has a display that ";
    m_inner.DescribeTo(os);
  }

private:
  ::testing::Matcher<const std::string&> m_inner;
};

template <class T> class HasCause : public ::testing::MatcherInterface<const Error&> {
public:
  bool MatchAndExplain(const Error& error,
                       ::testing::MatchResultListener* listener) const override {
    if (error.find<T>() != nullptr) {
      return true;
    }
    *listener << "which has no such cause in \"" << error.display() << "\"";
    return false;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "has a cause of type " << typeid(T).name();
  }
};

} // namespace detail

// The result succeeded (any value).
[[nodiscard]] inline auto succeeded() {
  return detail::Succeeded(::testing::_);
}

// The result succeeded with a value that matches `matcher` (a value or a gmock matcher).
template <class M> [[nodiscard]] auto has_value(M matcher) {
  return detail::Succeeded<M>(std::move(matcher));
}

// The result failed (any error).
[[nodiscard]] inline auto failed() {
  return detail::Failed(::testing::A<const Error&>());
}

// The result failed and its display form matches `matcher` (a text or a gmock matcher).
template <class M> [[nodiscard]] auto failed_with(M matcher) {
  return detail::Failed(::testing::Matcher<const Error&>(
      new detail::DisplayIs(::testing::SafeMatcherCast<const std::string&>(matcher))));
}
[[nodiscard]] inline auto failed_with(const char* display) {
  return failed_with(std::string(display));
}

// The result failed with a cause of type T somewhere in its chain.
template <class T> [[nodiscard]] auto failed_with_cause() {
  return detail::Failed(::testing::Matcher<const Error&>(new detail::HasCause<T>()));
}

} // namespace test
} // namespace lumetra

// Ends the current test when `expr` (a Result) failed, printing the error's display form.
#define LUMETRA_ASSERT_OK(expr)                                                                    \
  do {                                                                                             \
    const auto& lumetra_assert_result_ = (expr);                                                   \
    ASSERT_TRUE(lumetra_assert_result_.has_value())                                                \
        << #expr << " failed with \"" << lumetra_assert_result_.error().display() << "\"";         \
  } while (false)
