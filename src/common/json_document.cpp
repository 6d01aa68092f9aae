/*
 * Parses text into an nlohmann value while limiting how deep containers may nest. nlohmann's
 * parser sends its events to a builder that counts open containers and forwards each accepted one
 * to the library's tree builder, which fills the caller's root in place. The first refusal stops
 * the parse, and the reason kept in the builder is then turned into an Error with a typed cause.
 * Both public functions share this path and differ only in the value type.
 */
#include "common/json_document.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace lumetra::json {
namespace {

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
// without the tag and the place, which the offset gives; the echo of the last token is
// dropped too, since it can be as long as the document.
std::string cleaned(std::string what) {
  if (const auto colon = what.find(": ");
      what.starts_with("[json.exception.") && colon != std::string::npos) {
    what.erase(0, colon + 2);
  }
  // Cuts to the end of the text, so whatever the parser wrote after the token goes too.
  if (const auto echo = what.find("; last read: "); echo != std::string::npos) {
    what.erase(echo);
  }
  return what;
}

// nlohmann's own tree builder, refusing a container that would open one level too many.
template <class Json> class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

public:
  explicit BoundedBuilder(Json& document) : Dom(document, /*allow_exceptions=*/false) {}

  // A refused container never reaches the base builder, and the false result stops the parser.
  bool start_object(std::size_t size) { return open() && Dom::start_object(size); }
  bool end_object() {
    --m_depth;
    return Dom::end_object();
  }
  bool start_array(std::size_t size) { return open() && Dom::start_array(size); }
  bool end_array() {
    --m_depth;
    return Dom::end_array();
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const typename Json::exception& ex) {
    // The base handler is not called, so a syntax error shows up as a false parse result rather
    // than through `is_errored()`.
    m_syntax = SyntaxError{.reason = cleaned(ex.what()), .bytes_read = position};
    m_error = fmt::format("{} at byte {}", m_syntax->reason, position);
    return false;
  }

  [[nodiscard]] const std::optional<SyntaxError>& syntax() const { return m_syntax; }

  [[nodiscard]] const std::string& error() const { return m_error; }
  [[nodiscard]] bool too_deep() const { return m_too_deep; }

private:
  bool open() {
    // Checked before counting: with 128 containers open, the 129th is refused and the depth stays
    // at 128.
    if (m_depth >= k_max_depth) {
      m_error = fmt::format("nested deeper than {} levels", k_max_depth);
      m_too_deep = true;
      return false;
    }
    ++m_depth;
    return true;
  }

  std::size_t m_depth = 0;
  bool m_too_deep = false;
  std::string m_error;
  std::optional<SyntaxError> m_syntax;
};

template <class Json> Result<Json> parse_bounded(std::string_view text) {
  Json root;
  BoundedBuilder<Json> builder(root);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text, &builder, Json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  } catch (const typename Json::exception& ex) {
    return fail(cleaned(ex.what()));
  }
  // Comes first because a depth refusal also leaves `parsed` false, and would otherwise lose its
  // TooDeep cause.
  if (builder.too_deep()) {
    return fail(Error(builder.error()).attach(TooDeep{}));
  }
  if (!parsed || builder.is_errored()) {
    Error error(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    if (builder.syntax()) {
      error.attach(*builder.syntax());
    }
    return fail(std::move(error));
  }
  return root;
}

} // namespace

Result<nlohmann::json> parse_document(std::string_view text) {
  return parse_bounded<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> parse_ordered_document(std::string_view text) {
  return parse_bounded<nlohmann::ordered_json>(text);
}

} // namespace lumetra::json
