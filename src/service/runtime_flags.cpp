// The words of a runtime flag list and `RuntimeFlags::read`, the one reading of such a list
// and of a supervisor's command line.

#include "service/service_files.hpp"

#include "common/number.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace lumetra::service {
namespace {

using Transport = RuntimeFlags::Transport;
using Takes = RuntimeFlagWord::Takes;

constexpr std::array<RuntimeFlagWord, 7> k_words{{
    {"--http", Takes::Nothing},
    {"--sse", Takes::Nothing},
    {"http", Takes::Nothing},
    {"sse", Takes::Nothing},
    {"--port", Takes::Port},
    {"-p", Takes::Port},
    {"--transport", Takes::Transport},
}};

std::optional<Transport> transport_named(std::string_view word) {
  if (word == "http") {
    return Transport::Http;
  }
  if (word == "sse") {
    return Transport::Sse;
  }
  if (word == "stdio") {
    return Transport::Stdio;
  }
  return std::nullopt;
}

// The port flag's value, taken only for the first port flag of the list.
void take_port(RuntimeFlags& flags, std::optional<std::string_view> value) {
  if (!flags.port_named) {
    flags.port_named = true;
    flags.port = value ? number::parse_port(*value) : std::nullopt;
  }
}

} // namespace

std::span<const RuntimeFlagWord> runtime_flag_words() {
  return k_words;
}

const RuntimeFlagWord* find_runtime_flag_word(std::string_view word) {
  const auto* found =
      std::ranges::find_if(k_words, [&](const RuntimeFlagWord& flag) { return flag.word == word; });
  return found == k_words.end() ? nullptr : found;
}

RuntimeFlags RuntimeFlags::read(const std::vector<std::string>& args) {
  RuntimeFlags flags;
  std::size_t at = 0;
  // `serve` runs HTTP unless told otherwise; a bare flag list runs over the standard streams.
  if (!args.empty() && args.front() == "serve") {
    flags.transport = Transport::Http;
    at = 1;
  }
  for (; at < args.size(); ++at) {
    const std::string_view arg = args[at];
    const bool has_value = at + 1 < args.size();
    const RuntimeFlagWord* flag = find_runtime_flag_word(arg);
    if (flag != nullptr && flag->takes == Takes::Port) {
      take_port(flags, has_value ? std::optional<std::string_view>(args[at + 1]) : std::nullopt);
      at += has_value ? 1 : 0;
    } else if (arg.starts_with("--port=")) {
      take_port(flags, arg.substr(std::string_view("--port=").size()));
    } else if (flag != nullptr && flag->takes == Takes::Transport) {
      if (const auto named = has_value ? transport_named(args[at + 1]) : std::nullopt) {
        flags.transport = *named;
      }
      at += has_value ? 1 : 0;
    } else if (arg == "--stdio") {
      flags.transport = Transport::Stdio;
    } else if (const auto named = transport_named(arg.starts_with("--") ? arg.substr(2) : arg);
               named && *named != Transport::Stdio) {
      flags.transport = *named;
    }
  }
  return flags;
}

} // namespace lumetra::service
