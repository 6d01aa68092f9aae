#pragma once
// The file styles as one table of operations, indexed by ConfigType. Discovery, the writer,
// the preview and the type's printed name all look the style up here, so a change to how a
// style reads or edits its files is made in its row alone.
//
// Every operation takes the whole text of the file ("" when there is none) and the table row
// of the harness; none touches a file. The edits return the new text, and only text that
// keeps every value of the user's: what a style cannot edit that way is an error saying why,
// and the caller writes nothing.

#include "common/error.hpp"
#include "editors/ide_config.hpp"
#include "editors/regex.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lumetra::editors::ide_config::detail {

// What a file holds of our entry.
struct EntryState {
  bool present = false;
  std::optional<std::string> url;        // the URL it names
  std::optional<std::string> type;       // its `type` member (JSON rows with a transport type)
  std::optional<std::string> other_form; // how it differs from the form `add` writes (Harness)
  std::optional<std::string> elsewhere;  // where an entry that is not ours is (JSON rows)
};

// Whether `state` is the entry that `add` writes for `url`: present, in that form, naming
// the same server (same_server_url).
[[nodiscard]] bool holds_entry_for(const EntryState& state, std::string_view url);

// The text of a file after a removal, and whether it holds nothing but what configure wrote
// (the entry's empty section, table or list, white space): then the file itself goes.
struct Removal {
  std::string text;
  bool nothing_else = false;
};

// The URL that a text style's entry names, and where a new one goes.
struct UrlValue {
  Span span;        // the bytes a new URL replaces
  std::string url;  // the URL as written there (quoted: what is inside the quotes)
  bool bare = true; // the span lies inside quotes; else a new URL is written as a quoted string
};

// How a text style's entry differs from the form that configure writes, and the URL it
// names there (the bridge's argument, when it runs the bridge).
struct TextForm {
  std::string other_form;
  std::optional<std::string> url;
};

// The line edits of a text style, on valid UTF-8 (ide_text_toml.cpp, ide_text_yaml.cpp).
struct TextOps {
  // The presence test of the style.
  bool (*has_entry)(std::string_view text);
  // The URL that the entry names; none when the entry or its URL is not found.
  std::optional<UrlValue> (*url_value)(std::string_view text);
  // The text with a new entry for `url`, for text that holds none; fails when the place it
  // goes cannot be edited line by line.
  Result<std::string> (*add)(std::string_view text, std::string_view url);
  // The entry with the URL line it lacks; none when it has a url key in a form the URL
  // search does not read.
  Result<std::optional<std::string>> (*add_url)(std::string_view text, std::string_view url);
  // The text without every entry.
  Result<std::string> (*remove)(std::string_view text);
  // How the entry differs from the form configure writes, as the parser reads it; none when
  // it is that form, there is none, or the parser does not read the text.
  std::optional<TextForm> (*form)(std::string_view text);
  // The text with the entry's members of another form (a command and its arguments, another
  // type) taken out or put right, the rest of it kept, so that the URL can be added; fails
  // when that cannot be done line by line.
  Result<std::string> (*to_url_form)(std::string_view text);
};

// The operations of one file style.
struct StyleOps {
  std::string_view name; // the printed name of the ConfigType
  // What `text` holds of our entry; fails when the text cannot be read as the style.
  Result<EntryState> (*read)(const Candidate& row, std::string_view text);
  // The text with our entry for `url`, one in another form replaced by it (the user's other
  // members of it kept); none when it already holds that entry (holds_entry_for).
  Result<std::optional<std::string>> (*add)(const Candidate& row, std::string_view text,
                                            std::string_view url);
  // The text without our entry; none when it holds none.
  Result<std::optional<Removal>> (*remove)(const Candidate& row, std::string_view text);
  // The snippet that shows what `add` writes for `url`.
  std::string (*preview)(const Candidate& row, std::string_view url);
  // What the user can do by hand when the file cannot be edited: add the entry for `url`,
  // or remove it when there is no `url`. Worded to follow "; ".
  std::string (*by_hand)(const Candidate& row, std::optional<std::string_view> url);
  const TextOps* text = nullptr; // the text styles' line edits; null for the others
};

// The row of `type`.
[[nodiscard]] const StyleOps& style_ops(ConfigType type);

// The rows, defined beside their styles: the JSON ones in ide_json_style.cpp, the text ones
// and Manual in ide_text.cpp.
extern const StyleOps k_json_ops;
extern const StyleOps k_json_vscode_ops;
extern const StyleOps k_json_bridge_ops;
extern const StyleOps k_zed_ops;
extern const StyleOps k_toml_ops;
extern const StyleOps k_yaml_ops;
extern const StyleOps k_hermes_ops;
extern const StyleOps k_manual_ops;

} // namespace lumetra::editors::ide_config::detail
