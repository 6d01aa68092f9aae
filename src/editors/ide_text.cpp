// The text styles: finding, adding, re-pointing and removing the `lumetra` entry line by
// line through each style's row of line edits (ide_text_toml.cpp, ide_text_yaml.cpp). The
// checks that an edit keeps the file readable are in ide_text_check.cpp.

#include "editors/ide_text.hpp"

#include "common/strings.hpp"
#include "editors/ide_styles.hpp"
#include "editors/ide_text_styles.hpp"
#include "editors/user_file.hpp"

#include <fmt/format.h>

namespace lumetra::editors::ide_config {
namespace {

// The line edits of `style`, or null when it is no text style.
const detail::TextOps* text_ops(ConfigType style) {
  return detail::style_ops(style).text;
}

Result<const detail::TextOps*> edits_of(ConfigType style, std::string_view text) {
  const detail::TextOps* ops = text_ops(style);
  if (ops == nullptr) {
    return fail(fmt::format("{} is not a text style", config_type_name(style)));
  }
  if (const std::optional<std::string_view> problem = text_problem(text)) {
    return fail(fmt::format("the file {}", *problem));
  }
  return ops;
}

// ---- the rows of the text styles ---------------------------------------------------------

Result<detail::EntryState> read_text_entry(const Candidate& row, std::string_view text) {
  if (const std::optional<std::string_view> problem = text_problem(text)) {
    return fail(fmt::format("the file {}", *problem));
  }
  detail::EntryState state;
  state.present = has_lumetra_text(row.config_type, text);
  if (state.present) {
    state.url = text_lumetra_url(row.config_type, text);
  }
  return state;
}

Result<std::optional<std::string>> add_text_entry(const Candidate& row, std::string_view text,
                                                  std::string_view url) {
  return configure_text(row.config_type, text, url);
}

Result<std::optional<std::string>> remove_text_entry(const Candidate& row, std::string_view text) {
  return remove_text(row.config_type, text);
}

std::string toml_preview(const Candidate&, std::string_view url) {
  return fmt::format("[mcp_servers.lumetra]\nurl = \"{}\"", url);
}
std::string yaml_preview(const Candidate&, std::string_view url) {
  return fmt::format("- name: lumetra\n  url: \"{}\"\n  type: streamable-http", url);
}
std::string hermes_preview(const Candidate&, std::string_view url) {
  return fmt::format("lumetra:\n  url: \"{}\"", url);
}

constexpr detail::TextOps k_toml_edits{has_lumetra_toml, detail::toml_url, detail::toml_add,
                                       detail::toml_add_url, detail::toml_remove};
constexpr detail::TextOps k_yaml_edits{has_lumetra_yaml, detail::yaml_url, detail::yaml_add,
                                       detail::yaml_add_url, detail::yaml_remove};
constexpr detail::TextOps k_hermes_edits{has_lumetra_hermes, detail::hermes_url, detail::hermes_add,
                                         detail::hermes_add_url, detail::hermes_remove};

// ---- Manual: nothing is read or written -------------------------------------------------

Result<detail::EntryState> read_nothing(const Candidate&, std::string_view) {
  return detail::EntryState{};
}
Result<std::optional<std::string>> add_nothing(const Candidate&, std::string_view,
                                               std::string_view) {
  return std::nullopt;
}
Result<std::optional<std::string>> remove_nothing(const Candidate&, std::string_view) {
  return std::nullopt;
}
std::string preview_nothing(const Candidate&, std::string_view) {
  return {};
}

} // namespace

namespace detail {

constinit const StyleOps k_toml_ops{
    "Toml", read_text_entry, add_text_entry, remove_text_entry, toml_preview, &k_toml_edits};
constinit const StyleOps k_yaml_ops{
    "Yaml", read_text_entry, add_text_entry, remove_text_entry, yaml_preview, &k_yaml_edits};
constinit const StyleOps k_hermes_ops{"Hermes",          read_text_entry, add_text_entry,
                                      remove_text_entry, hermes_preview,  &k_hermes_edits};
constinit const StyleOps k_manual_ops{"Manual",       read_nothing,    add_nothing,
                                      remove_nothing, preview_nothing, nullptr};

} // namespace detail

bool is_text_style(ConfigType style) {
  return text_ops(style) != nullptr;
}

bool has_lumetra_text(ConfigType style, std::string_view text) {
  const detail::TextOps* ops = text_ops(style);
  return ops != nullptr && !text_problem(text) && ops->has_entry(text);
}

std::optional<detail::UrlValue> lumetra_url_value(ConfigType style, std::string_view text) {
  if (!has_lumetra_text(style, text)) {
    return std::nullopt;
  }
  return text_ops(style)->url_value(text);
}

std::string with_url(std::string_view text, const detail::UrlValue& value, std::string_view url) {
  std::string after(text.substr(0, value.span.begin));
  if (value.bare) {
    after.append(url);
  } else {
    after.append(fmt::format("\"{}\"", url));
  }
  return after.append(text.substr(value.span.end));
}

std::optional<Span> find_lumetra_url(ConfigType style, std::string_view text) {
  auto value = lumetra_url_value(style, text);
  return value ? std::optional<Span>(value->span) : std::nullopt;
}

std::optional<std::string> text_lumetra_url(ConfigType style, std::string_view text) {
  auto value = lumetra_url_value(style, text);
  if (!value) {
    return std::nullopt;
  }
  return std::string(style == ConfigType::Toml ? std::string_view(value->url)
                                               : strings::trim(value->url));
}

Result<std::optional<std::string>> configure_text(ConfigType style, std::string_view text,
                                                  std::string_view url) {
  const detail::TextOps* ops = LUMETRA_TRY(edits_of(style, text));
  std::string after;
  if (ops->has_entry(text)) {
    if (auto value = ops->url_value(text)) {
      if (value->url == url) {
        return std::nullopt;
      }
      after = with_url(text, *value, url);
    } else {
      // Our entry names no URL: it reaches nothing until it gets one.
      auto added = LUMETRA_TRY(ops->add_url(text, url));
      if (!added) {
        return std::nullopt;
      }
      after = std::move(*added);
    }
  } else {
    after = LUMETRA_TRY(ops->add(text, url));
  }
  LUMETRA_TRY(check_text_edit(style, text, after, url));
  return after;
}

Result<std::optional<std::string>> remove_text(ConfigType style, std::string_view text) {
  const detail::TextOps* ops = LUMETRA_TRY(edits_of(style, text));
  if (!ops->has_entry(text)) {
    return std::nullopt;
  }
  std::string after = LUMETRA_TRY(ops->remove(text));
  LUMETRA_TRY(check_text_edit(style, text, after, std::nullopt));
  return after;
}

} // namespace lumetra::editors::ide_config
