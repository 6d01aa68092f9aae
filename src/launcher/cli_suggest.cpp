/*
 * Checks raw arguments before they are parsed and finds the command that a mistyped word was
 * probably meant to be. The command names are gathered once from the command tree, and both the
 * exact lookups and the suggestion search run over that one list. The suggestion search measures
 * each name with edit_distance, which works on code points so that a multi-byte character counts
 * as one edit. The runtime flag check is separate: it looks each flag up in the service's table
 * and stops at the first fault.
 */
#include "launcher/cli_suggest.hpp"

#include "common/display_text.hpp"
#include "common/number.hpp"
#include "common/utf8.hpp"
#include "launcher/command_tree.hpp"
#include "service/service_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace lumetra::launcher::cli {
namespace {

// Strict decoding comes first; only if it fails is the text repaired by decode_lossy and decoded
// again. The empty fallback keeps the function total, so callers need no error path.
std::u32string code_points(std::string_view text) {
  if (auto points = utf8::to_code_points(text)) {
    return std::move(*points);
  }
  return utf8::to_code_points(utf8::decode_lossy(text)).value_or(std::u32string());
}

// The message quotes the repaired text because the raw bytes would make the message itself invalid
// UTF-8.
std::optional<std::string> not_utf8(std::string_view arg) {
  if (utf8::is_valid(arg)) {
    return std::nullopt;
  }
  return fmt::format("argument `{}` is not valid UTF-8", utf8::decode_lossy(arg));
}

} // namespace

const std::vector<std::string_view>& known_commands() {
  // Built on the first call and then shared. The list holds views, not copies, so the text behind
  // the tree's words must outlive it.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> words;
    for (const NodeDef& command : command_tree().children) {
      words.push_back(command.word);
      if (!command.alias.empty()) {
        words.push_back(command.alias);
      }
    }
    return words;
  }();
  return names;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string left = code_points(a);
  const std::u32string right = code_points(b);
  // One row of the classic table: row[j] is the distance between the first i code points
  // of `left` and the first j of `right`.
  std::vector<std::size_t> row(right.size() + 1);
  // Row 0 compares with an empty `left`: reaching the first j code points takes j insertions.
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= left.size(); ++i) {
    // The single row is overwritten in place, so the old value up and to the left must be saved
    // before it is lost. For "ab" against "b" the row starts as 0 1, becomes 1 1 after "a" and 2 1
    // after "b", which gives the distance 1.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= right.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (left[i - 1] == right[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row.back();
}

std::optional<std::string_view> closest_command(std::string_view word) {
  // The length is in bytes although the distance is in code points: three two-byte letters are 6
  // bytes and get the limit 2.
  const std::size_t limit = word.size() < 5 ? 1 : 2;
  std::optional<std::string_view> best;
  // One above the limit, so that the first name within the limit is taken. With limit 2 this
  // starts at 3; a name at distance 2 is kept against a later 2 but gives way to a later 1.
  std::size_t best_distance = limit + 1;
  for (const std::string_view name : known_commands()) {
    const std::size_t distance = edit_distance(word, name);
    if (distance <= limit && distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

bool is_known_command(const std::vector<std::string>& args) {
  return !args.empty() &&
         std::ranges::find(known_commands(), args.front()) != known_commands().end();
}

bool is_unknown_bare_word(const std::vector<std::string>& args) {
  return !args.empty() && !args.front().starts_with("-") && !is_known_command(args);
}

// Each round takes one flag and, if the flag needs one, the value after it.
std::optional<std::string> validate_runtime_flags(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (auto fault = not_utf8(flag)) {
      return fault;
    }
    using Takes = service::RuntimeFlagWord::Takes;
    const service::RuntimeFlagWord* word = service::find_runtime_flag_word(flag);
    if (word == nullptr) {
      return fmt::format("unknown option `{}`", escaped_for_display(flag));
    }
    if (word->takes == Takes::Nothing) {
      continue;
    }
    const std::string_view needs =
        word->takes == Takes::Port ? "a port number" : "a transport name";
    // An empty value passes this check, while one that starts with "-" is taken for the next flag,
    // so the value counts as missing.
    if (i + 1 == args.size() || (!args[i + 1].empty() && args[i + 1].starts_with("-"))) {
      return fmt::format("`{}` needs {}", flag, needs);
    }
    // Steps onto the value, so that the loop goes on behind it: a flag at 0 with its value at 1
    // continues at 2. A transport name is checked here only for presence and UTF-8, not against a
    // list of names.
    const std::string& value = args[++i];
    if (auto fault = not_utf8(value)) {
      return fault;
    }
    // Port 0 can be neither listened on nor reached.
    if (word->takes == Takes::Port && number::parse_port(value).value_or(0) == 0) {
      // Unparsable text and port 0 both end here, because value_or turns a failed parse into 0.
      return fmt::format("`{}` needs a port number, got `{}`", flag, escaped_for_display(value));
    }
  }
  return std::nullopt;
}

} // namespace lumetra::launcher::cli
