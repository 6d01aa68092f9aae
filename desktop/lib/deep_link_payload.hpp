#pragma once
// The payload of the "deep-link://new-url" event: a JSON array of absolute URLs.

#include <string_view>

namespace lumetra::desktop_lib {

// True for one JSON array (JSON white space around it allowed) whose every element is a text
// holding an absolute URL: a scheme (an ASCII letter, then letters, digits, "+", "-" or
// "."), a colon, and for the special schemes other than file a host.
[[nodiscard]] bool is_url_list(std::string_view payload);

} // namespace lumetra::desktop_lib
