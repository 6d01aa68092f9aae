/*
 * Exercises a JSON reader whose errors carry a line and column, from raw text to typed records.
 * Most tests hold a table of texts with the exact outcome expected, run each through parse or
 * parse_outline, and compare one string that is either the result or the error's display text.
 * Conversions, ObjectReader and check_unique_keys work on the parsed Value tree, so parsing has to
 * succeed before they are reached. Messages and positions are compared in full, so a change of
 * wording or of column counting shows up here.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>

namespace lumetra::json {

// GoogleTest finds PrintTo through the namespace of the argument's type, so it stands outside the
// unnamed namespace. A failed Position comparison then prints a line and column instead of raw
// bytes.
void PrintTo(const Position& position, std::ostream* out) {
  *out << "line " << position.line << " column " << position.column;
}

namespace {

using number::u128;

// The message of a failed parse, or "ok".
std::string parse_outcome(std::string_view text) {
  const auto result = parse(text);
  return result ? "ok" : result.error().display();
}

struct SyntaxCase {
  const char* name;
  std::string text;
  std::string outcome;
};

TEST(JsonParse, AcceptsOnlyOneValueInStrictJson) {
  // 128 levels are the most that parse accepts. In the 129-level text the error stands at column
  // 129, which is the bracket that opens the level too many.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  // Columns count from 1, and empty input gives column 0 because nothing was read. Text after a
  // complete value is reported at its first character that is not white space: in "01" the 0 is
  // already a whole number, so the 1 at column 2 is trailing. 1e999 is well formed but too large
  // for a double, and the error points at its last digit.
  const SyntaxCase cases[] = {
      {"empty", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"blank around", " \t\r\n{}\r\n\t ", "ok"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1 column 1"},
      {"text after the value", "{} x", "trailing characters at line 1 column 4"},
      {"second value", "{}{}", "trailing characters at line 1 column 3"},
      {"text after, lines later", "{}\n\n  x", "trailing characters at line 3 column 3"},
      {"comment after", "{\"a\":1} // c", "trailing characters at line 1 column 9"},
      {"leading zero", "01", "trailing characters at line 1 column 2"},
      {"comment before", "/* c */{}",
       "syntax error while parsing value - invalid literal at line 1 column 1"},
      {"missing value", "{\"a\":}",
       "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at "
       "line 1 column 6"},
      {"trailing comma", "[1,]",
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at "
       "line 1 column 4"},
      {"missing colon", "{\"a\"\n 1}",
       "syntax error while parsing object separator - unexpected number literal; expected ':' "
       "at line 2 column 2"},
      {"key not a string", "{1:2}",
       "syntax error while parsing object key - unexpected number literal; expected string "
       "literal at line 1 column 2"},
      {"unclosed object", "{\"a\":1",
       "syntax error while parsing object - unexpected end of input; expected '}' at line 1 "
       "column 6"},
      {"unclosed string", "\"abc",
       "syntax error while parsing value - invalid string: missing closing quote at line 1 "
       "column 4"},
      {"invalid UTF-8", "\"\xff\"",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 "
       "column 2"},
      {"lone surrogate", "\"\\ud800\"",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
       "followed by U+DC00..U+DFFF at line 1 column 8"},
      {"raw control character", "\"a\x01\"",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must "
       "be escaped to \\u0001 at line 1 column 3"},
      {"bad literal", "nul",
       "syntax error while parsing value - invalid literal at line 1 column 3"},
      {"number overflowing a double", "[1e999]", "number out of range at line 1 column 6"},
      {"128 levels", deep_ok, "ok"},
      {"129 levels", too_deep, "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_outcome(c.text), c.outcome) << c.name;
  }
}

// Repeated keys are legal at this stage: parse keeps both members named b, in the order written,
// and leaves refusing them to ObjectReader or check_unique_keys. Numbers keep their spelling, so
// -2.5e1 stays as it was typed.
TEST(JsonParse, KeepsMembersInOrderWithRepeatsAndPositions) {
  const auto value = parse("{\n  \"b\": [1, \"x\"],\n  \"a\": {\"c\": null},\n  \"b\": -2.5e1\n}");
  ASSERT_TRUE(value) << value.error().display();
  ASSERT_EQ(value->kind, Kind::Object);
  ASSERT_EQ(value->members.size(), 3U);
  const auto& first = value->members[0];
  EXPECT_EQ(first.key, "b");
  EXPECT_EQ(first.key_end, (Position{2, 5}));
  ASSERT_EQ(first.value.items.size(), 2U);
  EXPECT_EQ(first.value.items[0].text, "1");
  EXPECT_EQ(first.value.items[0].end, (Position{2, 9}));
  EXPECT_EQ(first.value.items[1].text, "x");
  EXPECT_EQ(first.value.items[1].end, (Position{2, 14}));
  EXPECT_EQ(first.value.end, (Position{2, 15}));
  EXPECT_EQ(value->members[1].value.members.at(0).value.end, (Position{3, 17}));
  EXPECT_EQ(value->members[2].key, "b");
  EXPECT_EQ(value->members[2].value.text, "-2.5e1");
  EXPECT_EQ(value->members[2].value.end, (Position{4, 13}));
  EXPECT_EQ(value->end, (Position{5, 1}));
}

TEST(JsonParse, DecodesStringEscapes) {
  const auto value = parse(R"("a\"b\\c\n\u00e9\ud83d\ude00\u0000")");
  ASSERT_TRUE(value);
  // The length is given because the text ends in a zero byte, which a plain C string would lose.
  // The 13 bytes are six ASCII ones, two for U+00E9, four for the character joined from the
  // surrogate pair, and the zero.
  EXPECT_EQ(value->text, std::string("a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80\0", 13));
}

// The outcome of one conversion of a parsed value: its value as text, or the message.
using Conversion = std::function<std::string(const Value&)>;

// Wraps a conversion function so that ones with different result types fit in one table. T is
// deduced from the function passed, and the branch that turns the result into text is picked at
// compile time, so only the one that fits T is compiled.
template <class T> Conversion converting(Result<T> (*convert)(const Value&)) {
  return [convert](const Value& value) -> std::string {
    const auto result = convert(value);
    if (!result) {
      return result.error().display();
    }
    if constexpr (std::is_same_v<T, std::string>) {
      return *result;
    } else if constexpr (std::is_same_v<T, bool>) {
      return *result ? "true" : "false";
    } else {
      // Widening to u128 loses nothing for the unsigned results used here, and one to_string then
      // serves the three widths.
      return number::to_string(static_cast<u128>(*result));
    }
  };
}

struct ConversionCase {
  std::string text;
  Conversion convert;
  std::string outcome;
};

TEST(JsonConvert, ChecksTypesWidthsAndSigns) {
  const auto u32 = converting(to_u32);
  const auto u64 = converting(to_u64);
  const auto u128_ = converting(to_u128);
  const auto boolean = converting(to_bool);
  const auto text = converting(to_string);
  // Each width is tried at its largest value and one above. Spelling decides between the two kinds
  // of error: -1 and even -0 are integers whose value is refused, while 1.0 and 1e3 are floating
  // point although they are whole numbers. The column is the end of the value, so the ten digits
  // of 4294967296 give column 10.
  const ConversionCase cases[] = {
      {"0", u32, "0"},
      {"4294967295", u32, "4294967295"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"18446744073709551615", u64, "18446744073709551615"},
      {"18446744073709551616", u64,
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {"340282366920938463463374607431768211455", u128_, "340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", u128_,
       "invalid value: integer `340282366920938463463374607431768211456`, expected u128 at line "
       "1 column 39"},
      {"-1", u64, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-0", u128_, "invalid value: integer `-0`, expected u128 at line 1 column 2"},
      {"-99999999999999999999", u64,
       "invalid value: integer `-99999999999999999999`, expected u64 at line 1 column 21"},
      {"1.0", u64, "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"1e3", u32, "invalid type: floating point `1e3`, expected u32 at line 1 column 3"},
      {"1E+2", u128_, "invalid type: floating point `1E+2`, expected u128 at line 1 column 4"},
      {"-0.5", u64, "invalid type: floating point `-0.5`, expected u64 at line 1 column 4"},
      {"null", u64, "invalid type: null, expected u64 at line 1 column 4"},
      {"true", u32, "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"\"5\"", u64, "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {"[]", u64, "invalid type: sequence, expected u64 at line 1 column 2"},
      {"{}", u64, "invalid type: map, expected u64 at line 1 column 2"},
      {"false", boolean, "false"},
      {"0", boolean, "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      {"\"true\"", boolean, "invalid type: string \"true\", expected a boolean at line 1 column 6"},
      {"\"\"", text, ""},
      {"1", text, "invalid type: integer `1`, expected a string at line 1 column 1"},
      {"false", text, "invalid type: boolean `false`, expected a string at line 1 column 5"},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(c.convert(*value), c.outcome) << c.text;
  }
}

TEST(JsonConvert, ShowsStringsEscapedInMessages) {
  const auto value = parse(R"("a\"b\n\u0001")");
  ASSERT_TRUE(value);
  // The value holds decoded text, so the message has to escape it again. Column 14 counts the
  // characters as written, quotes and escapes included, not the five decoded ones.
  EXPECT_EQ(to_u64(*value).error().display(),
            R"(invalid type: string "a\"b\n\u0001", expected u64 at line 1 column 14)");
}

// to_variant returns the index of the matching name, so the order of the names array decides the
// result: staged is 2. Matching is case-sensitive. The third argument shows up in the message for
// a value that is not a string, and an object is refused even if its key is a variant name.
TEST(JsonConvert, NamesAcceptedVariantsInOrder) {
  constexpr std::array<std::string_view, 3> names{"up_to_date", "checking", "staged"};
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {"\"up_to_date\"", "0"},
      {"\"staged\"", "2"},
      {"\"Staged\"",
       "unknown variant `Staged`, expected one of `up_to_date`, `checking`, `staged` at line 1 "
       "column 8"},
      {"\"\"", "unknown variant ``, expected one of `up_to_date`, `checking`, `staged` at line 1 "
               "column 2"},
      {"2", "invalid type: integer `2`, expected enum Phase at line 1 column 1"},
      {"{\"staged\":null}", "invalid type: map, expected enum Phase at line 1 column 15"},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text;
    const auto index = to_variant(*value, names, "enum Phase");
    EXPECT_EQ(index ? std::to_string(*index) : index.error().display(), c.outcome) << c.text;
  }
}

// A small record read the way the update state and the manifest are read.
struct Inner {
  std::uint64_t size = 0;
};
// Both optional fields end up empty whether the member is missing or null.
struct Outer {
  std::uint32_t version = 0;
  std::optional<std::string> note;
  std::optional<Inner> inner;
};

// Takes a Value and returns a Result, as to_string does, which lets optional_field read a nested
// record like a plain field. The second argument of open is the name that a wrong-type message
// shows.
Result<Inner> read_inner(const Value& value) {
  const auto object = LUMETRA_TRY(ObjectReader::open(value, "struct Inner"));
  return Inner{LUMETRA_TRY(object.u64("size"))};
}

// Runs the whole path: text to Value, Value to ObjectReader, then one typed read per field. An
// error at any step becomes the result, including one from the nested record.
Result<Outer> read_outer(std::string_view text) {
  const Value root = LUMETRA_TRY(parse(text));
  const auto object = LUMETRA_TRY(ObjectReader::open(root, "struct Outer"));
  Outer outer;
  outer.version = LUMETRA_TRY(object.u32("version"));
  outer.note = LUMETRA_TRY(object.optional_field("note", to_string));
  outer.inner = LUMETRA_TRY(object.optional_field("inner", read_inner));
  return outer;
}

TEST(JsonObjectReader, ReadsRequiredOptionalAndUnknownMembers) {
  struct Case {
    const char* name;
    std::string text;
    std::string outcome; // "version/note/size" or the message
  };
  // Members that read_outer never asks for are ignored, but a repeat among them is still an error
  // at the reader's own level: x twice at the top fails, while a repeat inside the skipped x
  // passes. A missing field is reported at the closing brace of its object, a repeat at the end of
  // the second key. In the repeat of version that key fills columns 14 to 22.
  const Case cases[] = {
      {"all members", R"({"version":1,"note":"n","inner":{"size":7}})", "1/n/7"},
      {"any order", R"({"inner":{"size":7},"note":"n","version":1})", "1/n/7"},
      {"optional missing", R"({"version":1})", "1/-/-"},
      {"optional null", R"({"version":1,"note":null,"inner":null})", "1/-/-"},
      {"unknown members of any kind",
       R"({"x":[1,{"y":{}}],"version":1,"z":null,"inner":{"size":7,"w":1.5}})", "1/-/7"},
      {"repeats inside a skipped member", R"({"x":{"a":1,"a":2},"version":1})", "1/-/-"},
      {"required missing", "{\"note\":\"n\"\n}", "missing field `version` at line 2 column 1"},
      {"required null", R"({"version":null})",
       "invalid type: null, expected u32 at line 1 column 15"},
      {"nested required missing", R"({"version":1,"inner":{}})",
       "missing field `size` at line 1 column 23"},
      {"repeat at the top", R"({"version":1,"version":1})",
       "duplicate field `version` at line 1 column 22"},
      {"repeat of an unknown member", R"({"version":1,"x":1,"x":2})",
       "duplicate field `x` at line 1 column 22"},
      {"repeat of an optional null", R"({"version":1,"note":null,"note":null})",
       "duplicate field `note` at line 1 column 31"},
      {"repeat inside a record", R"({"version":1,"inner":{"size":1,"size":2}})",
       "duplicate field `size` at line 1 column 37"},
      {"not an object", "[1]", "invalid type: sequence, expected struct Outer at line 1 column 3"},
      {"record not an object", R"({"version":1,"inner":"7"})",
       "invalid type: string \"7\", expected struct Inner at line 1 column 24"},
  };
  for (const auto& c : cases) {
    const auto outer = read_outer(c.text);
    std::string outcome;
    if (outer) {
      // Flattens the record into one string, such as 1/n/7, with a dash for an empty optional, so
      // success and failure share one comparison.
      outcome = std::to_string(outer->version) + "/" + outer->note.value_or("-") + "/" +
                (outer->inner ? std::to_string(outer->inner->size) : "-");
    } else {
      outcome = outer.error().display();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// Unlike ObjectReader, which checks the members of one object, this goes through the whole tree,
// arrays included. Names are compared within one object alone, so b may stand in several objects
// of the same document.
TEST(JsonCheckUniqueKeys, FindsRepeatsAtAnyDepth) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"a":{"b":1},"c":[{"b":1},{"b":2}]})", "ok"},
      {R"({"a":1,"a":1})", "duplicate field `a` at line 1 column 10"},
      {R"({"x":{"y":{"z":1,"z":2}}})", "duplicate field `z` at line 1 column 20"},
      {R"([0,[{"k":null,"k":null}]])", "duplicate field `k` at line 1 column 17"},
      // A key quoted in a message shows its control characters escaped.
      {R"({"\u001b[2J":1,"\u001b[2J":1})", "duplicate field `\\x1b[2J` at line 1 column 26"},
      {R"({"\u009b":1,"\u009b":1})", "duplicate field `\\u{9b}` at line 1 column 20"},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text;
    const auto checked = check_unique_keys(*value);
    EXPECT_EQ(checked ? "ok" : checked.error().display(), c.outcome) << c.text;
  }
}

// Every value and key says which bytes of the text it is: the text between them is white
// space and separators alone, whatever the numbers and escapes.
TEST(JsonExtents, EveryValueAndKeyIsItsBytes) {
  const std::string text =
      " {\"a\" : [1, -0, 2.5e3 , \"x\\\"y\", true, null],\n\t\"\\u00e9\":{}, \"n\":0}  ";
  const auto value = parse(text);
  ASSERT_TRUE(value);
  // An extent is a half-open range of byte offsets: its end is one past the last byte, unlike the
  // end Position, which names the last character itself.
  const auto bytes = [&](Extent extent) {
    return text.substr(extent.begin, extent.end - extent.begin);
  };
  // One blank stands before the value and two after it, so three characters in all are left out.
  EXPECT_EQ(bytes(value->extent), text.substr(1, text.size() - 3));
  ASSERT_EQ(value->members.size(), 3U);
  EXPECT_EQ(bytes(value->members[0].key_extent), "\"a\"");
  const Value& items = value->members[0].value;
  EXPECT_EQ(bytes(items.extent), "[1, -0, 2.5e3 , \"x\\\"y\", true, null]");
  std::vector<std::string> seen;
  for (const Value& item : items.items) {
    seen.push_back(bytes(item.extent));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "-0", "2.5e3", "\"x\\\"y\"", "true", "null"}));
  // The extent covers the key as spelled, quotes and escape included, while key holds the decoded
  // character.
  EXPECT_EQ(bytes(value->members[1].key_extent), "\"\\u00e9\"");
  EXPECT_EQ(value->members[1].key, "\u00e9");
  EXPECT_EQ(bytes(value->members[1].value.extent), "{}");
  EXPECT_EQ(bytes(value->members[2].value.extent), "0");
}

TEST(JsonOutline, KeepsTheUpperLevelsAndFindsNamesAtAnyDepth) {
  const std::string text = R"({"s": {"lumetra": {"url": "u", "deep": [{"lumetra": 1}]}, "b": 2},)"
                           R"( "p": {"/x": {"s": {"lumetra": {}}}}, "lumetra": null})";
  // keep_depth limits which members are stored, not which are read. With 2, the members of root
  // and of its direct members stay; a deeper object keeps its kind and extent but loses its
  // members. The search for find_key goes on below that: the path p, /x, s, lumetra is four names
  // long and is still found.
  const auto outline = parse_outline(text, {.keep_depth = 2, .find_key = "lumetra"});
  ASSERT_TRUE(outline) << outline.error().display();
  const Value& root = outline->root;
  ASSERT_EQ(root.members.size(), 3U);
  const Value& section = root.members[0].value;
  ASSERT_EQ(section.members.size(), 2U);
  const Value& entry = section.members[0].value;
  EXPECT_EQ(entry.kind, Kind::Object);
  EXPECT_TRUE(entry.members.empty()) << "below the kept levels only the container stays";
  EXPECT_EQ(text.substr(entry.extent.begin, entry.extent.end - entry.extent.begin),
            R"({"url": "u", "deep": [{"lumetra": 1}]})");
  EXPECT_EQ(section.members[1].value.text, "2");
  EXPECT_TRUE(root.members[1].value.members.size() == 1U &&
              root.members[1].value.members[0].value.members.empty());
  // A name below an array is reached through something that is not an object.
  EXPECT_EQ(outline->found, (std::vector<std::vector<std::string>>{
                                {"s", "lumetra"}, {"p", "/x", "s", "lumetra"}, {"lumetra"}}));
  EXPECT_FALSE(outline->comments);
}

TEST(JsonOutline, ReadsCommentsAndTrailingCommasWhereAsked) {
  struct Case {
    const char* name;
    std::string text;
    std::string outcome; // "ok", or the error
  };
  // An unclosed comment is reported where it starts, here column 10, not at the end of the text. A
  // trailing comma needs an element or member before it, so a comma alone and a second comma still
  // fail.
  const Case cases[] = {
      {"line comments", "// head\n{\"a\": 1, // one\n \"b\": [2,]\n}\n", "ok"},
      {"block comment", "{/* a\n b */\"a\": \"/* not */ // not\"}", "ok"},
      {"trailing commas", "{\"a\": [1, 2,], \"b\": {\"c\": 3,},}", "ok"},
      {"comment at the end without a line break", "{} // end", "ok"},
      {"unclosed comment", "{\"a\": 1} /* open", "unterminated comment at line 1 column 10"},
      {"a comma alone", "{,}",
       "syntax error while parsing object key - unexpected ','; expected string literal at line "
       "1 column 2"},
      {"two commas", "[1,,]",
       "syntax error while parsing value - unexpected ','; expected '[', '{', or a literal at "
       "line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outline = parse_outline(c.text, {.comments = true});
    EXPECT_EQ(outline ? "ok" : outline.error().display(), c.outcome);
    if (outline) {
      // Also true for the text that has trailing commas but no comment.
      EXPECT_TRUE(outline->comments);
      // The extents hold in the text as it is written.
      for (const Member& member : outline->root.members) {
        // The keys in these texts are one character long, so a quoted key is three bytes. After
        // the head comment and its line break the key a begins at offset 9; an offset into text
        // with the comments removed would miss it.
        EXPECT_EQ(c.text.substr(member.key_extent.begin, 3), "\"" + member.key + "\"");
      }
    }
    EXPECT_FALSE(parse_outline(c.text, {}).has_value()) << "strict JSON has none of them";
  }
}

// members() gives access to objects whose keys are not known beforehand. The text puts b before a,
// so a reader that sorted its members would fail here.
TEST(JsonObjectReader, ListsMapMembersInDocumentOrder) {
  const auto value = parse(R"({"b":{"size":2},"a":{"size":1}})");
  ASSERT_TRUE(value);
  const auto map = ObjectReader::open(*value, "a map");
  ASSERT_TRUE(map);
  ASSERT_EQ(map->members().size(), 2U);
  EXPECT_EQ(map->members()[0].key, "b");
  EXPECT_EQ(map->members()[1].key, "a");
  EXPECT_EQ(read_inner(map->members()[1].value)->size, 1U);
}

} // namespace
} // namespace lumetra::json
