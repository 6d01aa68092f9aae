#pragma once
// The line edits of each text style, behind the functions of ide_text.hpp: TOML in
// ide_text_toml.cpp, the YAML list and the Hermes mapping in ide_text_yaml.cpp. They take
// valid UTF-8; ide_text.cpp makes sure of that first and checks every edited text after.

#include "common/error.hpp"
#include "editors/ide_styles.hpp"
#include "editors/regex.hpp"
#include "editors/text_lines.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetra::editors::ide_config::detail {

// The URL that the entry names; none when the entry or its URL line is not found. TOML that
// toml++ reads gives it in any string form, wherever the entry is written.
[[nodiscard]] std::optional<UrlValue> toml_url(std::string_view text);
[[nodiscard]] std::optional<UrlValue> yaml_url(std::string_view text);
[[nodiscard]] std::optional<UrlValue> hermes_url(std::string_view text);

// The text with a new entry for `url`, for text that holds none.
[[nodiscard]] Result<std::string> toml_add(std::string_view text, std::string_view url);
// The YAML ones fail for a server list or mapping written in flow style.
[[nodiscard]] Result<std::string> yaml_add(std::string_view text, std::string_view url);
[[nodiscard]] Result<std::string> hermes_add(std::string_view text, std::string_view url);

// The entry with the URL line it lacks; none when there is no entry the URL search reads
// (for TOML, a header with blanks inside the brackets is not read) or it has a url key in a
// form the URL search does not read. The YAML one fails for a `name: lumetra` line outside
// any list item.
[[nodiscard]] Result<std::optional<std::string>> toml_add_url(std::string_view text,
                                                              std::string_view url);
[[nodiscard]] Result<std::optional<std::string>> yaml_add_url(std::string_view text,
                                                              std::string_view url);
[[nodiscard]] Result<std::optional<std::string>> hermes_add_url(std::string_view text,
                                                                std::string_view url);

// The text without every entry (TOML: with its sub-tables; YAML: fails for a `name: lumetra`
// line outside any list item).
[[nodiscard]] Result<std::string> toml_remove(std::string_view text);
[[nodiscard]] Result<std::string> yaml_remove(std::string_view text);
[[nodiscard]] Result<std::string> hermes_remove(std::string_view text);

// How the entry differs from the form configure writes (TextOps::form), and that form made
// of it (TextOps::to_url_form).
[[nodiscard]] std::optional<TextForm> toml_form(std::string_view text);
[[nodiscard]] std::optional<TextForm> yaml_form(std::string_view text);
[[nodiscard]] std::optional<TextForm> hermes_form(std::string_view text);
[[nodiscard]] Result<std::string> toml_to_url_form(std::string_view text);
[[nodiscard]] Result<std::string> yaml_to_url_form(std::string_view text);
[[nodiscard]] Result<std::string> hermes_to_url_form(std::string_view text);

} // namespace lumetra::editors::ide_config::detail
