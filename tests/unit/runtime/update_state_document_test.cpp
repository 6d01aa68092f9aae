// The document `state.json`: the exact written layout and the strict reading rules.
#include "runtime/update_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumetra::runtime {
namespace {

using number::u128;

// All 128 bits set, which is 340282366920938463463374607431768211455, the largest time the
// document can hold.
constexpr u128 k_u128_max = ~u128{0};

// Sets every member but `previous`, which stays absent so that the text also shows a null record
// among present ones. Several numbers sit at the limit of their type, where a narrower one would
// cut them: u64 for the sequences, u32 for the attempts, u128 for the check time. The pending
// digest is in upper case to show that its letters are kept.
UpdateState full_state() {
  UpdateState state;
  state.active = RuntimeRecord{
      "1.0.0", 10, "https://downloads.test/1.0.0/lumetra_mcp", std::string(64, 'a'), 1234, 3};
  state.pending = RuntimeRecord{
      "1.1.0", 18446744073709551615U, "https://downloads.test/1.1.0", std::string(64, 'B'), 0, 4};
  state.last_known_good = state.active;
  state.phase = UpdatePhase::RolledBack;
  state.latest_available = "1.1.0";
  state.highest_trusted_sequence = 18446744073709551615U;
  state.last_checked_unix_ms = k_u128_max;
  // One more than u64 can hold, so a writer that went through 64 bits would give 0 here instead of
  // 18446744073709551616.
  state.last_transition_unix_ms = u128{1} << 64;
  // Assigned directly and not through a transition, so the control characters reach the writer
  // unchanged.
  state.last_error = "line\nquote\" tab\t back\\ bell\x07 \xC3\xA9";
  state.last_failure =
      FailedRelease{"1.1.0", 11, FailureClass::Activation, 4294967295U, "unhealthy", 1700000000123};
  return state;
}

constexpr std::string_view k_full_document = R"({
  "schema_version": 1,
  "active": {
    "version": "1.0.0",
    "sequence": 10,
    "url": "https://downloads.test/1.0.0/lumetra_mcp",
    "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "size": 1234,
    "database_schema": 3
  },
  "previous": null,
  "pending": {
    "version": "1.1.0",
    "sequence": 18446744073709551615,
    "url": "https://downloads.test/1.1.0",
    "sha256": "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
    "size": 0,
    "database_schema": 4
  },
  "last_known_good": {
    "version": "1.0.0",
    "sequence": 10,
    "url": "https://downloads.test/1.0.0/lumetra_mcp",
    "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "size": 1234,
    "database_schema": 3
  },
  "phase": "rolled_back",
  "latest_available": "1.1.0",
  "highest_trusted_sequence": 18446744073709551615,
  "last_checked_unix_ms": 340282366920938463463374607431768211455,
  "last_transition_unix_ms": 18446744073709551616,
  "last_error": "line\nquote\" tab\t back\\ bell\u0007 é",
  "last_failure": {
    "version": "1.1.0",
    "sequence": 11,
    "class": "activation",
    "attempts": 4294967295,
    "message": "unhealthy",
    "recorded_unix_ms": 1700000000123
  }
})";

// An absent optional is written as null and not left out, so this document has the same top-level
// members as the full one. The trusted sequence and the transition time are required and always
// carry a number.
constexpr std::string_view k_default_document = R"({
  "schema_version": 1,
  "active": null,
  "previous": null,
  "pending": null,
  "last_known_good": null,
  "phase": "checking",
  "latest_available": null,
  "highest_trusted_sequence": 0,
  "last_checked_unix_ms": null,
  "last_transition_unix_ms": 42,
  "last_error": null,
  "last_failure": null
})";

// Compares text and not parsed JSON, so a change in member order, spacing or escaping fails here.
TEST(UpdateStateDocument, IsWrittenInTheFixedLayout) {
  EXPECT_EQ(full_state().serialize().value(), k_full_document);
  // Gets a time and nothing else, so the remaining text shows the values that a default-built
  // state starts with.
  UpdateState empty;
  empty.last_transition_unix_ms = 42;
  EXPECT_EQ(empty.serialize().value(), k_default_document);
}

TEST(UpdateStateDocument, RoundTripsByteForByte) {
  for (const std::string_view document : {k_full_document, k_default_document}) {
    const auto state = UpdateState::deserialize(document);
    ASSERT_TRUE(state) << state.error().display();
    EXPECT_EQ(state->serialize().value(), document);
  }
  // The byte comparison alone would pass if reader and writer mixed up the same two members;
  // comparing with the state built in code rules that out.
  EXPECT_EQ(UpdateState::deserialize(k_full_document).value(), full_state());
}

TEST(UpdateStateDocument, RefusesTextThatIsNotUtf8) {
  UpdateState state = full_state();
  // The byte 0xFF cannot occur in UTF-8. Writing must fail as a whole instead of replacing the
  // byte, and the message names the member that holds it.
  state.active->url = "https://downloads.test/\xff";
  EXPECT_EQ(state.serialize().error().display(), "text of `url` is not valid UTF-8");
}

// The smallest valid document, with `extra` placed after its last member.
std::string minimal(std::string_view extra = "") {
  // Just the four required members, 96 characters on one line when `extra` is empty. `extra` has
  // to bring its own leading comma, which lands in column 96; the columns expected below can be
  // worked out from that.
  return std::string(R"({"schema_version":1,"phase":"checking","highest_trusted_sequence":0,)"
                     R"("last_transition_unix_ms":0)") +
         std::string(extra) + "}";
}

// `members` in place of `name`'s record inside a minimal document.
std::string with_record(std::string_view name, std::string_view members) {
  // For `active` the record's opening brace is column 106, so the 78 characters of `k_record` fill
  // columns 107 to 184, and a second `,"size"` after them ends at column 191.
  return minimal(",\"" + std::string(name) + "\":{" + std::string(members) + "}");
}

// The one-letter address and digest are accepted, so the reader checks that members are present
// and of the right type, not that their contents make sense.
constexpr std::string_view k_record =
    R"("version":"1","sequence":1,"url":"u","sha256":"s","size":1,"database_schema":1)";
constexpr std::string_view k_failure =
    R"("version":"1","sequence":1,"class":"integrity","attempts":1,"message":"m",)"
    R"("recorded_unix_ms":1)";

// A refused text is matched by its whole message, line and column included, so a shifted position
// fails as well as a changed wording.
struct ReadCase {
  const char* name;
  std::string text;
  std::string outcome; // "ok" or the reader's message
};

TEST(UpdateStateDocument, IsReadStrictly) {
  // Ends at column 18, so the number put after it starts at column 19: the last digit of
  // 4294967296 is then column 28, as the expected message says.
  const std::string schema = R"({"schema_version":)";
  const std::string rest = R"(,"phase":"checking","highest_trusted_sequence":0,)"
                           R"("last_transition_unix_ms":0})";
  // A position counts from 1 and names the last character read when the error was noticed. A
  // duplicate is noticed at the end of its name: `,"phase"` after 95 characters ends at column
  // 103. A missing member is known at the closing brace, and an object in place of a phase is
  // reported at its end. Empty input has read nothing, hence column 0. For schema, sequence and
  // time, the largest value that fits is followed by the next one, which must be refused and not
  // wrap. Unknown members are skipped, yet may not appear twice.
  const ReadCase cases[] = {
      {"minimal", minimal(), "ok"},
      {"blank around", " \r\n\t" + minimal() + "\n\n", "ok"},
      {"optional members null",
       minimal(R"(,"active":null,"previous":null,"pending":null,"last_known_good":null,)"
               R"("latest_available":null,"last_checked_unix_ms":null,"last_error":null,)"
               R"("last_failure":null)"),
       "ok"},
      {"records present", with_record("pending", k_record), "ok"},
      {"unknown members skipped", minimal(R"(,"future":{"a":[1,2.5,{"b":null}]},"note":"x")"),
       "ok"},
      {"unknown member inside a record",
       with_record("active", std::string(k_record) + R"(,"channel":"beta")"), "ok"},
      {"byte-order mark", "\xEF\xBB\xBF" + minimal(),
       "unexpected byte-order mark at line 1 column 1"},
      {"trailing text", minimal() + "\n{}", "trailing characters at line 2 column 1"},
      {"empty", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"array form", R"([1,null,null,null,null,"checking",null,0,null,0,null,null])",
       "invalid type: sequence, expected struct UpdateState at line 1 column 58"},
      {"duplicate at the top", minimal(R"(,"phase":"staged")"),
       "duplicate field `phase` at line 1 column 103"},
      {"duplicate unknown member", minimal(R"(,"x":1,"x":2)"),
       "duplicate field `x` at line 1 column 105"},
      {"duplicate inside a record", with_record("active", std::string(k_record) + R"(,"size":2)"),
       "duplicate field `size` at line 1 column 191"},
      {"duplicate inside the failure",
       with_record("last_failure", std::string(k_failure) + R"(,"class":"transient")"),
       "duplicate field `class` at line 1 column 214"},
      {"missing schema",
       R"({"phase":"checking","highest_trusted_sequence":0,)"
       R"("last_transition_unix_ms":0})",
       "missing field `schema_version` at line 1 column 77"},
      {"missing transition time",
       R"({"schema_version":1,"phase":"checking",)"
       R"("highest_trusted_sequence":0})",
       "missing field `last_transition_unix_ms` at line 1 column 68"},
      {"missing record member", with_record("previous", R"("version":"1","sequence":1)"),
       "missing field `url` at line 1 column 135"},
      {"required null", R"({"schema_version":null})",
       "invalid type: null, expected u32 at line 1 column 22"},
      {"schema at u32 max", schema + "4294967295" + rest, "ok"},
      {"schema past u32", schema + "4294967296" + rest,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"sequence at u64 max",
       R"({"schema_version":1,"phase":"checking","highest_trusted_sequence":18446744073709551615,)"
       R"("last_transition_unix_ms":0})",
       "ok"},
      {"sequence past u64",
       R"({"schema_version":1,"phase":"checking","highest_trusted_sequence":18446744073709551616,)"
       R"("last_transition_unix_ms":0})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 86"},
      {"time at u128 max",
       minimal(R"(,"last_checked_unix_ms":340282366920938463463374607431768211455)"), "ok"},
      {"time past u128",
       minimal(R"(,"last_checked_unix_ms":340282366920938463463374607431768211456)"),
       "invalid value: integer `340282366920938463463374607431768211456`, expected u128 at line 1 "
       "column 158"},
      {"attempts past u32",
       with_record("last_failure",
                   R"("version":"1","sequence":1,"class":"integrity","attempts":4294967296,)"
                   R"("message":"m","recorded_unix_ms":1)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 180"},
      {"negative", schema + "-1" + rest,
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"fraction", schema + "1.0" + rest,
       "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {"exponent", schema + "1e0" + rest,
       "invalid type: floating point `1e0`, expected u32 at line 1 column 21"},
      {"number in quotes", schema + "\"1\"" + rest,
       "invalid type: string \"1\", expected u32 at line 1 column 21"},
      {"phase display name", R"({"schema_version":1,"phase":"Staged"})",
       "unknown variant `Staged`, expected one of `up_to_date`, `checking`, `downloading`, "
       "`staged`, `restarting`, `validating`, `updated`, `failed`, `rolled_back`, "
       "`update_required` at line 1 column 36"},
      {"phase as an object", R"({"schema_version":1,"phase":{"staged":null}})",
       "invalid type: map, expected enum UpdatePhase at line 1 column 43"},
      {"class display name",
       with_record("last_failure", R"("version":"1","sequence":1,"class":"Integrity","attempts":1,)"
                                   R"("message":"m","recorded_unix_ms":1)"),
       "unknown variant `Integrity`, expected one of `transient`, `integrity`, `incompatible`, "
       "`activation` at line 1 column 158"},
      {"record of the wrong type", minimal(R"(,"active":"1.0.0")"),
       "invalid type: string \"1.0.0\", expected struct RuntimeRecord at line 1 column 112"},
      {"position on a later line",
       "{\n  \"schema_version\": 1,\n  \"phase\": \"checking\",\n  \"last_error\": 5,\n"
       "  \"highest_trusted_sequence\": 0,\n  \"last_transition_unix_ms\": 0\n}",
       "invalid type: integer `5`, expected a string at line 4 column 17"},
  };
  for (const auto& c : cases) {
    const auto state = UpdateState::deserialize(c.text);
    // Success is turned into the word "ok", so one comparison covers accepted and refused texts
    // alike.
    EXPECT_EQ(state ? "ok" : state.error().display(), c.outcome) << c.name << ": " << c.text;
  }
}

TEST(UpdateStateDocument, ReadsMissingAndNullOptionalsAsAbsent) {
  // `pending` is null and `last_failure` is missing altogether; the reader must treat both forms
  // as absent.
  const auto state = UpdateState::deserialize(minimal(R"(,"pending":null,"future":1)"));
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->pending);
  EXPECT_FALSE(state->last_failure);
  const auto text = state->serialize().value();
  // The difference between null and missing is gone after reading, so both come back as null.
  EXPECT_NE(text.find("\"pending\": null"), std::string::npos);
  EXPECT_NE(text.find("\"last_failure\": null"), std::string::npos);
  // Unknown members are dropped in reading, so loading and saving a document loses whatever this
  // code does not know.
  EXPECT_EQ(text.find("future"), std::string::npos);
}

} // namespace
} // namespace lumetra::runtime
