// The text styles: finding, adding, re-pointing and removing the `lumetra` entry line by
// line, choosing each style's edits (ide_text_toml.cpp, ide_text_yaml.cpp). The checks that
// an edit keeps the file readable are in ide_text_check.cpp.

#include "editors/ide_text.hpp"

#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "editors/ide_text_styles.hpp"
#include "editors/text_lines.hpp"

#include <fmt/format.h>

namespace lumetra::editors::ide_config {
namespace {

// The entry found by the presence test with the URL line it lacks; none when it holds a url
// in a form the URL search does not read, which is left alone.
Result<std::optional<std::string>> add_url_line(ConfigType style, std::string_view text,
                                                std::string_view url) {
  switch (style) {
  case ConfigType::Toml:
    return detail::toml_add_url(text, url);
  case ConfigType::Yaml:
    return detail::yaml_add_url(text, url);
  default:
    return detail::hermes_add_url(text, url);
  }
}

} // namespace

bool is_text_style(ConfigType style) {
  return style == ConfigType::Toml || style == ConfigType::Yaml || style == ConfigType::Hermes;
}

bool has_lumetra_text(ConfigType style, std::string_view text) {
  if (!utf8::is_valid(text)) {
    return false;
  }
  switch (style) {
  case ConfigType::Toml:
    return has_lumetra_toml(text);
  case ConfigType::Yaml:
    return has_lumetra_yaml(text);
  case ConfigType::Hermes:
    return has_lumetra_hermes(text);
  default:
    return false;
  }
}

std::optional<Span> find_lumetra_url(ConfigType style, std::string_view text) {
  if (!has_lumetra_text(style, text)) {
    return std::nullopt;
  }
  switch (style) {
  case ConfigType::Toml:
    return detail::toml_url(text);
  case ConfigType::Yaml:
    return detail::yaml_url(text);
  case ConfigType::Hermes:
    return detail::hermes_url(text);
  default:
    return std::nullopt;
  }
}

std::optional<std::string> text_lumetra_url(ConfigType style, std::string_view text) {
  auto span = find_lumetra_url(style, text);
  if (!span) {
    return std::nullopt;
  }
  const std::string_view url = text.substr(span->begin, span->size());
  return std::string(style == ConfigType::Toml ? url : strings::trim(url));
}

Result<std::optional<std::string>> configure_text(ConfigType style, std::string_view text,
                                                  std::string_view url) {
  if (!is_text_style(style)) {
    return fail(fmt::format("{} is not a text style", config_type_name(style)));
  }
  if (!utf8::is_valid(text)) {
    return fail("the file is not valid UTF-8");
  }
  std::string after;
  if (has_lumetra_text(style, text)) {
    if (auto span = find_lumetra_url(style, text)) {
      if (text.substr(span->begin, span->size()) == url) {
        return std::nullopt;
      }
      after.append(text.substr(0, span->begin)).append(url).append(text.substr(span->end));
    } else {
      // Our entry names no URL: it reaches nothing until it gets one.
      auto added = LUMETRA_TRY(add_url_line(style, text, url));
      if (!added) {
        return std::nullopt;
      }
      after = std::move(*added);
    }
  } else if (style == ConfigType::Toml) {
    after = detail::toml_add(text, url);
  } else if (style == ConfigType::Yaml) {
    after = detail::yaml_add(text, url);
  } else {
    after = detail::hermes_add(text, url);
  }
  LUMETRA_TRY(check_text_edit(style, text, after, url));
  return after;
}

Result<std::optional<std::string>> remove_text(ConfigType style, std::string_view text) {
  if (!is_text_style(style)) {
    return fail(fmt::format("{} is not a text style", config_type_name(style)));
  }
  if (!utf8::is_valid(text)) {
    return fail("the file is not valid UTF-8");
  }
  if (!has_lumetra_text(style, text)) {
    return std::nullopt;
  }
  std::string after;
  if (style == ConfigType::Toml) {
    after = LUMETRA_TRY(detail::toml_remove(text));
  } else {
    const TextLines lines(text);
    const detail::Ranges ranges = style == ConfigType::Yaml
                                      ? LUMETRA_TRY(detail::yaml_removals(lines))
                                      : detail::hermes_removals(lines);
    after = lines.without(ranges);
  }
  LUMETRA_TRY(check_text_edit(style, text, after, std::nullopt));
  return after;
}

} // namespace lumetra::editors::ide_config
