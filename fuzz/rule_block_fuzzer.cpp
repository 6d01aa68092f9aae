// Taking the policy block out of a rule file, on any bytes. The input is read twice: as a
// rule file's whole text, and as the user's text U and V (split at the first NUL byte) around
// one block as enabling wrote it. Removal must never crash, never leave the marker behind, and
// from a UTF-8 text U + block + V take nothing but the block and white space: the text that is
// not white space stays exactly U's and V's.
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "editors/agent_rules.hpp"
#include "editors/rule_block.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace agent_rules = lumetra::editors::agent_rules;

// `text` without its White_Space characters; bytes that are not UTF-8 are kept.
std::string without_white_space(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const lumetra::utf8::Step step = lumetra::utf8::decode_next(text, pos);
    if (!step.valid || !lumetra::strings::is_unicode_white_space(step.code_point)) {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto removed = agent_rules::detail::remove_rule_blocks(input)) {
    if (removed->find(agent_rules::RULE_MARKER) != std::string::npos) {
      __builtin_trap();
    }
  }

  const std::size_t nul = input.find('\0');
  const std::string_view before = input.substr(0, nul);
  const std::string_view after = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  const std::string user = std::string(before) + std::string(after);
  if (user.find(agent_rules::RULE_MARKER) != std::string::npos) {
    return 0; // the user's own text names the marker: refusing is right
  }
  const std::string text =
      std::string(before) + std::string(agent_rules::rule_text()) + std::string(after);
  if (!lumetra::utf8::is_valid(text)) {
    return 0; // rule files are checked to be UTF-8 before anything is removed
  }
  const auto removed = agent_rules::detail::remove_rule_blocks(text);
  if (!removed) {
    // Refused: only right when cutting the block would join U and V into the marker.
    if (without_white_space(user).find(without_white_space(agent_rules::RULE_MARKER)) ==
        std::string::npos) {
      __builtin_trap();
    }
    return 0;
  }
  if (without_white_space(*removed) != without_white_space(user)) {
    __builtin_trap();
  }
  return 0;
}
