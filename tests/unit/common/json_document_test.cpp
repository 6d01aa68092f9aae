/*
 * Checks parse_document against a fixed bound on nesting and against strict JSON syntax. Inputs
 * are generated as plain text, from exactly at the bound to hundreds of thousands of levels past
 * it, and each goes through one parse_document call. The matchers then look at the returned result
 * for success, a value or an error message.
 */
#include "common/json_document.hpp"

#include "support/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace lumetra::json {
namespace {

using test::failed_with;
using test::has_value;
using ::testing::HasSubstr;

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonDocument, ReadsUpToTheDepthBoundAndRefusesOneLevelMore) {
  EXPECT_THAT(parse_document(nested_arrays(k_max_depth)), test::succeeded());
  // The object is a level too, so one array fewer reaches the same bound.
  EXPECT_THAT(parse_document(R"({"a":)" + nested_arrays(k_max_depth - 1) + "}"), test::succeeded());
  EXPECT_THAT(parse_document(nested_arrays(k_max_depth + 1)),
              failed_with("nested deeper than 128 levels"));
  EXPECT_THAT(parse_document(R"({"a":)" + nested_arrays(k_max_depth) + "}"),
              failed_with("nested deeper than 128 levels"));
}

// A few hundred thousand levels, far below any size cap, once ended the process when the
// value was copied or written out; now the document never exists.
TEST(JsonDocument, AHostileDepthIsAnErrorNotACrash) {
  // A brace directly inside a brace is bad syntax at any depth, so no particular message is asked
  // for here.
  for (const std::string& text : {nested_arrays(300000), std::string(300000, '[') + "1",
                                  std::string(150000, '{') + std::string(150000, '}')}) {
    EXPECT_THAT(parse_document(text), test::failed()) << text.substr(0, 8);
  }
  std::string objects;
  for (int i = 0; i < 200000; ++i) {
    objects += R"({"a":)";
  }
  EXPECT_THAT(parse_document(objects + "1" + std::string(200000, '}')),
              failed_with("nested deeper than 128 levels"));
}

TEST(JsonDocument, ReadsStrictJsonOnly) {
  // Member order does not matter to this comparison, because nlohmann::json keeps object keys
  // sorted.
  EXPECT_THAT(parse_document(R"( {"b": [1, 2.5, "x"], "a": null} )"),
              has_value(nlohmann::json{{"a", nullptr}, {"b", {1, 2.5, "x"}}}));
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "// c\n{}", "nul", "\"\xff\""}) {
    EXPECT_THAT(parse_document(bad), failed_with(HasSubstr("at byte"))) << bad;
  }
}

} // namespace
} // namespace lumetra::json
