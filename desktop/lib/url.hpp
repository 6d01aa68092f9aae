#pragma once
// URLs as the WHATWG URL Standard reads them, as far as this program needs: the scheme of any
// absolute URL, and the whole parse of an absolute URL of a non-special scheme (the deep-link
// scheme). Qt's QUrl and curl follow RFC 3986, which accepts and refuses other texts.

#include <optional>
#include <string>
#include <string_view>

namespace lumetra::desktop_lib::url {

// The text the parser reads: without leading and trailing C0 controls and spaces, and without
// any tab, line feed or carriage return.
[[nodiscard]] std::string preprocessed(std::string_view text);

// The preprocessed text with its scheme in lower case, or nothing when it does not start with
// a scheme and a colon (an absolute URL always does).
[[nodiscard]] std::optional<std::string> with_lower_case_scheme(std::string_view text);

// True when `text` parses as an absolute URL whose scheme is `scheme`, a non-special scheme
// given in lower case (so not ftp, file, http, https, ws or wss).
[[nodiscard]] bool is_absolute_url_of(std::string_view text, std::string_view scheme);

} // namespace lumetra::desktop_lib::url
