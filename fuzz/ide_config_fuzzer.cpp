// The text-style editors (TOML, YAML list, Hermes mapping) on any bytes. The first byte picks
// the style and whether to configure or remove; the rest is the file. They must never crash;
// a file that toml++ or yaml-cpp read before must still read after an edit; a configured
// file names our URL and a second configure changes nothing; a removal leaves no entry.
#include "editors/ide_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace ic = lumetra::editors::ide_config;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  constexpr ic::ConfigType k_styles[] = {ic::ConfigType::Toml, ic::ConfigType::Yaml,
                                         ic::ConfigType::Hermes};
  const ic::ConfigType style = k_styles[data[0] % 3];
  const bool configure = (data[0] / 3) % 2 == 0;
  const std::string url = ic::lumetra_server_url(data[0] >= 128 ? 9000 : 8585);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto edited =
      configure ? ic::configure_text(style, text, url) : ic::remove_text(style, text);
  if (!edited || !*edited) {
    return 0;
  }
  const std::string& after = **edited;
  if (ic::text_parses(style, text) && !ic::text_parses(style, after)) {
    __builtin_trap(); // a readable file was made unreadable
  }
  if (configure) {
    if (ic::text_lumetra_url(style, after) != url) {
      __builtin_trap();
    }
    const auto again = ic::configure_text(style, after, url);
    if (!again || *again) {
      __builtin_trap(); // configuring twice changed the file again
    }
  } else if (ic::has_lumetra_text(style, after)) {
    __builtin_trap();
  }
  return 0;
}
