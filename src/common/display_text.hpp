#pragma once
// Text from outside (a server, a file, a peer) made safe to show: every message that quotes
// such text passes it through here before the text enters the message, so that an error
// line cannot repaint the user's terminal and a saved error cannot carry control bytes into
// the status panel or the dashboard.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lumetra {

// `text` as valid UTF-8 (each ill-formed sequence becomes U+FFFD) with every control
// character written in a visible form: C0 controls and DEL as `\x1b`, C1 controls
// (U+0080 to U+009F) as `\u{9b}`. Everything else, backslashes included, is kept, so the
// result of a second pass is the result of the first.
[[nodiscard]] std::string escaped_for_display(std::string_view text);

// True when `text` is valid UTF-8 without C0, DEL or C1 control characters: what
// `escaped_for_display` returns unchanged.
[[nodiscard]] bool is_display_safe(std::string_view text);

// A copy of `value` whose every text, member names included, is `escaped_for_display`: what
// a renderer takes in before it measures or prints anything of an outside document, so that
// no field of it can reach the terminal raw. `value` is one read by json::parse_document,
// whose depth bound also bounds this walk.
[[nodiscard]] nlohmann::json escaped_json_for_display(const nlohmann::json& value);

// A JSON text (as nlohmann writes it, control characters below U+0020 already escaped) with
// DEL and the C1 controls inside its strings written as `\u007f` ... `\u009f`: the same
// document for a reader, and no control character for a terminal that shows it.
[[nodiscard]] std::string escaped_json_text(std::string_view json_text);

} // namespace lumetra
