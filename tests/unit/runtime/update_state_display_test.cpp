// Error texts that the update state keeps are shown later by the status panel and the
// dashboard: every transition that stores one makes it safe to show.
#include "runtime/update_state.hpp"

#include "common/display_text.hpp"

#include <gtest/gtest.h>

namespace lumetra::runtime {
namespace {

update_state::TimePoint fixed_now() {
  return update_state::TimePoint(std::chrono::hours(1));
}

// Holds three kinds of bytes that must not reach a terminal as they are: ESC sequences, the
// control character U+009B in its two-byte UTF-8 form, and a lone 0xFF, which no valid UTF-8 text
// contains.
const std::string k_hostile =
    "redirect to http://x\x1b[2J\x1b[31mFAKE OK\x1b[0m\xc2\x9b\xff refused";
const std::string k_shown =
    "redirect to http://x\\x1b[2J\\x1b[31mFAKE OK\\x1b[0m\\u{9b}\xef\xbf\xbd refused";

TEST(UpdateStateDisplay, EveryStoredErrorTextIsEscaped) {
  UpdateState checked = UpdateState::make_default(fixed_now);
  checked.record_check(UpdatePhase::Failed, k_hostile, fixed_now);
  EXPECT_EQ(checked.last_error, k_shown);

  UpdateState rolled_back = UpdateState::make_default(fixed_now);
  rolled_back.rollback_pending(k_hostile, fixed_now);
  EXPECT_EQ(rolled_back.last_error, k_shown);

  UpdateState failed = UpdateState::make_default(fixed_now);
  failed.record_failure("1.0.0\x1b[31m", 3, FailureClass::Transient, k_hostile, fixed_now);
  ASSERT_TRUE(failed.last_failure.has_value());
  EXPECT_EQ(failed.last_failure->message, k_shown);
  EXPECT_EQ(failed.last_failure->version, "1.0.0\\x1b[31m");
  // The same failure again counts as a repeat.
  failed.record_failure("1.0.0\x1b[31m", 3, FailureClass::Transient, k_hostile, fixed_now);
  // The stored version is escaped while the caller passes the raw one, so the comparison must
  // allow for that; otherwise this would count as a new failure with 1 attempt.
  EXPECT_EQ(failed.last_failure->attempts, 2U);

  for (const UpdateState* state : {&checked, &rolled_back, &failed}) {
    const auto document = state->serialize();
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->find('\x1b'), std::string::npos) << *document;
    // JSON may carry U+009B unescaped, so writing the document would not by itself remove it.
    EXPECT_EQ(document->find("\xc2\x9b"), std::string::npos) << *document;
  }
}

TEST(UpdateStateDisplay, SafeTextIsKeptAsItIs) {
  UpdateState state = UpdateState::make_default(fixed_now);
  const std::string plain = "request failed for https://lumetra.dev/ – host “unreachable”";
  state.record_check(UpdatePhase::Failed, plain, fixed_now);
  EXPECT_EQ(state.last_error, plain);
  EXPECT_TRUE(is_display_safe(*state.last_error));
}

} // namespace
} // namespace lumetra::runtime
