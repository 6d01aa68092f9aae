#pragma once
// The text styles (TOML, YAML list, Hermes mapping) as edits of text, without files, so
// that tests and the fuzzer drive them directly.
//
// Every edit works on whole lines: it never takes the line break of a neighbour, the search
// for our entry's URL ends at the next table or entry, and inserted lines follow the
// indentation and line breaks of the file. When the text parsed before the edit (toml++,
// yaml-cpp), the edited text must parse too, name the wanted URL (or no longer hold the
// entry) and keep every other entry as it was; otherwise the edit fails and the caller
// writes nothing.

#include "common/error.hpp"
#include "editors/ide_config.hpp"
#include "editors/ide_styles.hpp"
#include "editors/regex.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lumetra::editors::ide_config {

// True for Toml, Yaml and Hermes.
[[nodiscard]] bool is_text_style(ConfigType style);

// The presence test of a text style (false for the other styles).
[[nodiscard]] bool has_lumetra_text(ConfigType style, std::string_view text);

// The range of the URL that the `lumetra` entry of `text` names, inside its quotes when it
// is quoted; none when the entry or its URL line is not found.
[[nodiscard]] std::optional<Span> find_lumetra_url(ConfigType style, std::string_view text);
// The value that holds that URL and where a new one goes.
[[nodiscard]] std::optional<detail::UrlValue> lumetra_url_value(ConfigType style,
                                                                std::string_view text);
// `text` with that value replaced by `url`.
[[nodiscard]] std::string with_url(std::string_view text, const detail::UrlValue& value,
                                   std::string_view url);
// The URL itself, trimmed of white space.
[[nodiscard]] std::optional<std::string> text_lumetra_url(ConfigType style, std::string_view text);

// The text with the entry for `url` added, its URL replaced, or, for an entry that names no
// URL, the URL line added inside it; none when the text already names `url` (or holds an
// entry whose url is written in a form the URL search does not read, which is left alone).
// A `name: lumetra` line outside any list item is an error: there is no item to complete.
[[nodiscard]] Result<std::optional<std::string>>
configure_text(ConfigType style, std::string_view text, std::string_view url);

// The text without the entry; none when the presence test finds none.
[[nodiscard]] Result<std::optional<std::string>> remove_text(ConfigType style,
                                                             std::string_view text);

// Whether toml++ (Toml) or yaml-cpp (Yaml, Hermes: every document of the stream) reads the
// text.
[[nodiscard]] bool text_parses(ConfigType style, std::string_view text);

// Checks an edit as described above: `url` is the wanted URL of a configure, none for a
// removal. Succeeds without looking further when `before` does not parse.
[[nodiscard]] Status check_text_edit(ConfigType style, std::string_view before,
                                     std::string_view after, std::optional<std::string_view> url);

} // namespace lumetra::editors::ide_config
