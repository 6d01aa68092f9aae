#include "editors/rule_block.hpp"

#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "editors/agent_rules.hpp"

#include <array>
#include <cstddef>

namespace lumetra::editors::agent_rules::detail {

namespace {

// The block from its "#" to the end of its last line, without the line break that ends it.
std::string block_core_lf() {
  std::string_view block = rule_text();
  block.remove_prefix(block.find('#'));
  block.remove_suffix(1);
  return std::string(block);
}

std::string with_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// Length of the line break at `pos` (0 when there is none).
std::size_t line_break_at(std::string_view text, std::size_t pos) {
  if (pos < text.size() && text[pos] == '\n') {
    return 1;
  }
  if (text.substr(pos, 2) == "\r\n") {
    return 2;
  }
  return 0;
}

// Where the up to two line breaks that end directly before `pos` begin, not going below `floor`.
std::size_t before_line_breaks(std::string_view text, std::size_t pos, std::size_t floor) {
  for (int i = 0; i < 2 && pos > floor && text[pos - 1] == '\n'; ++i) {
    pos -= (pos - 1 > floor && text[pos - 2] == '\r') ? std::size_t{2} : std::size_t{1};
  }
  return pos;
}

// The end of the text without trailing White_Space; bytes that are not UTF-8 count as text.
std::size_t end_without_white_space(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Step step = utf8::decode_next(text, pos);
    pos += step.length;
    if (!step.valid || !strings::is_unicode_white_space(step.code_point)) {
      end = pos;
    }
  }
  return end;
}

struct Match {
  std::size_t begin = std::string_view::npos;
  std::size_t length = 0;
};

// The first copy of a block core at or after `from`, in either line-end form.
Match find_core(std::string_view text, std::size_t from, const std::array<std::string, 2>& cores) {
  Match best;
  for (const std::string& core : cores) {
    const std::size_t at = text.find(core, from);
    if (at < best.begin) {
      best = {at, core.size()};
    }
  }
  return best;
}

} // namespace

std::string rule_block_for(std::string_view text) {
  const std::size_t first_break = text.find('\n');
  const bool crlf =
      first_break != std::string_view::npos && first_break > 0 && text[first_break - 1] == '\r';
  std::string_view block = rule_text();
  if (text.empty()) {
    // A new file starts with the block's heading.
    block.remove_prefix(block.find('#'));
  }
  return crlf ? with_crlf(block) : std::string(block);
}

std::optional<std::string> remove_rule_blocks(std::string_view text) {
  const std::string core = block_core_lf();
  const std::array<std::string, 2> cores{core, with_crlf(core)};
  std::string out;
  std::size_t kept_from = 0; // text before this index is already in `out` or removed
  std::size_t search = 0;
  while (true) {
    const Match match = find_core(text, search, cores);
    if (match.begin == std::string_view::npos) {
      break;
    }
    std::size_t end = match.begin + match.length;
    const std::size_t ending = line_break_at(text, end);
    if (ending == 0 && end != text.size()) {
      search = match.begin + 1; // the last line goes on: not the block as written
      continue;
    }
    end += ending;
    out.append(
        text.substr(kept_from, before_line_breaks(text, match.begin, kept_from) - kept_from));
    kept_from = end;
    search = end;
  }
  out.append(text.substr(kept_from));
  if (out.find(RULE_MARKER) != std::string::npos) {
    return std::nullopt;
  }
  out.resize(end_without_white_space(out));
  if (!out.empty()) {
    const std::size_t last_break = out.rfind('\n');
    const bool crlf =
        last_break != std::string::npos && last_break > 0 && out[last_break - 1] == '\r';
    out += crlf ? "\r\n" : "\n";
  }
  return out;
}

} // namespace lumetra::editors::agent_rules::detail
