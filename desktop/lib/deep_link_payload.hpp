#pragma once
// Deep links: absolute URLs of the program's own scheme, read by the WHATWG URL rules. The
// deep-link facility raises "deep-link://new-url" only for them, and its listener acts only
// on a payload that holds nothing else.

#include <optional>
#include <string>
#include <string_view>

namespace lumetra::desktop_lib {

// True when `text` parses as an absolute URL of the deep-link scheme.
[[nodiscard]] bool is_deep_link(std::string_view text);

// True for one JSON array (JSON white space around it allowed) whose every element is a text
// holding a deep link.
[[nodiscard]] bool is_url_list(std::string_view payload);

// The event's payload for what a later start of the program handed over (a JSON array of its
// arguments): the deep links among them as a JSON array, or nothing when none of its
// arguments is one. A start without arguments gives the empty array, so it brings the window
// forward. Anything but a JSON array of texts gives nothing.
[[nodiscard]] std::optional<std::string> deep_link_event_payload(std::string_view forwarded);

} // namespace lumetra::desktop_lib
