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

// The gate that configure_text and remove_text both pass first. On success the pointer is not null
// and text_problem has found nothing in the text, so they can call the line edits without further
// tests.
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
  // Tested here because has_lumetra_text answers false for such text, and the entry would then be
  // reported as absent instead of unreadable.
  if (const std::optional<std::string_view> problem = text_problem(text)) {
    return fail(fmt::format("the file {}", *problem));
  }
  detail::EntryState state;
  state.present = has_lumetra_text(row.config_type, text);
  if (state.present) {
    state.url = text_lumetra_url(row.config_type, text);
    // The dereference holds because present is true only for a style that has line edits.
    if (auto form = text_ops(row.config_type)->form(text)) {
      state.other_form = std::move(form->other_form);
      // The URL found by the line search wins. The one from the parsed form only fills the gap,
      // for instance when the URL is an argument of a bridge command.
      if (!state.url) {
        state.url = std::move(form->url);
      }
    }
  }
  return state;
}

Result<std::optional<std::string>> add_text_entry(const Candidate& row, std::string_view text,
                                                  std::string_view url) {
  return configure_text(row.config_type, text, url);
}

Result<std::optional<detail::Removal>> remove_text_entry(const Candidate& row,
                                                         std::string_view text) {
  auto after = LUMETRA_TRY(remove_text(row.config_type, text));
  if (!after) {
    return std::nullopt;
  }
  // Worked out before the text is moved into the result. A remaining comment or other setting
  // makes it false, and the file is then kept.
  const bool nothing_else = strings::trim(*after).empty();
  return detail::Removal{.text = std::move(*after), .nothing_else = nothing_else};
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

// The way out when the file cannot be edited: the preview's lines on one line each, as a
// message shows them.
std::string text_by_hand(std::string_view preview, std::string_view what,
                         std::optional<std::string_view> url) {
  // No URL means a removal, so the preview the callers built with an empty URL is not used.
  if (!url) {
    return fmt::format("remove {} by hand", what);
  }
  std::string lines;
  for (const std::string_view line : strings::split(preview, '\n')) {
    // The separator goes before each line but the first, so the TOML preview reads as the table
    // header, " / ", then the url line.
    lines += lines.empty() ? "" : " / ";
    lines += line;
  }
  return fmt::format("add {} by hand: {}", what, lines);
}

std::string toml_by_hand(const Candidate& row, std::optional<std::string_view> url) {
  return text_by_hand(toml_preview(row, url.value_or("")), "the [mcp_servers.lumetra] table", url);
}
std::string yaml_by_hand(const Candidate& row, std::optional<std::string_view> url) {
  return text_by_hand(yaml_preview(row, url.value_or("")), "the lumetra item of mcpServers", url);
}
std::string hermes_by_hand(const Candidate& row, std::optional<std::string_view> url) {
  return text_by_hand(hermes_preview(row, url.value_or("")), "the lumetra entry of mcp_servers",
                      url);
}

// The initializers are positional and must follow the member order of TextOps. The remove and
// to_url_form functions have the same signature, so the compiler would not notice those two being
// swapped.
constexpr detail::TextOps k_toml_edits{
    has_lumetra_toml,    detail::toml_url,  detail::toml_add,        detail::toml_add_url,
    detail::toml_remove, detail::toml_form, detail::toml_to_url_form};
constexpr detail::TextOps k_yaml_edits{
    has_lumetra_yaml,    detail::yaml_url,  detail::yaml_add,        detail::yaml_add_url,
    detail::yaml_remove, detail::yaml_form, detail::yaml_to_url_form};
constexpr detail::TextOps k_hermes_edits{
    has_lumetra_hermes,    detail::hermes_url,  detail::hermes_add,        detail::hermes_add_url,
    detail::hermes_remove, detail::hermes_form, detail::hermes_to_url_form};

// ---- Manual: nothing is read or written -------------------------------------------------

Result<detail::EntryState> read_nothing(const Candidate&, std::string_view) {
  // A default state has present false, so a Manual row reads as holding no entry.
  return detail::EntryState{};
}
Result<std::optional<std::string>> add_nothing(const Candidate&, std::string_view,
                                               std::string_view) {
  // None means there is no new text to write.
  return std::nullopt;
}
Result<std::optional<detail::Removal>> remove_nothing(const Candidate&, std::string_view) {
  return std::nullopt;
}
std::string preview_nothing(const Candidate&, std::string_view) {
  return {};
}
std::string by_hand_nothing(const Candidate&, std::optional<std::string_view>) {
  return {};
}

} // namespace

namespace detail {

// constinit has the row initialized at compile time, so code that runs during the start-up of
// other static objects can already use it.
constinit const StyleOps k_toml_ops{
    "Toml",       read_text_entry, add_text_entry, remove_text_entry,
    toml_preview, toml_by_hand,    &k_toml_edits};
constinit const StyleOps k_yaml_ops{
    "Yaml",       read_text_entry, add_text_entry, remove_text_entry,
    yaml_preview, yaml_by_hand,    &k_yaml_edits};
constinit const StyleOps k_hermes_ops{"Hermes",          read_text_entry, add_text_entry,
                                      remove_text_entry, hermes_preview,  hermes_by_hand,
                                      &k_hermes_edits};
// The null line edits are what makes is_text_style false for Manual and edits_of refuse it.
constinit const StyleOps k_manual_ops{"Manual",        read_nothing,    add_nothing, remove_nothing,
                                      preview_nothing, by_hand_nothing, nullptr};

} // namespace detail

bool is_text_style(ConfigType style) {
  return text_ops(style) != nullptr;
}

bool has_lumetra_text(ConfigType style, std::string_view text) {
  const detail::TextOps* ops = text_ops(style);
  // The order matters: the style must have line edits, and the text must pass text_problem before
  // has_entry may search it, since the edits expect valid UTF-8.
  return ops != nullptr && !text_problem(text) && ops->has_entry(text);
}

std::optional<detail::UrlValue> lumetra_url_value(ConfigType style, std::string_view text) {
  // Also ensures that the style has line edits, which the call below relies on.
  if (!has_lumetra_text(style, text)) {
    return std::nullopt;
  }
  return text_ops(style)->url_value(text);
}

std::string with_url(std::string_view text, const detail::UrlValue& value, std::string_view url) {
  std::string after(text.substr(0, value.span.begin));
  // In the text url = "a" the span is bytes 7 to 8, inside the quotes, so only the letter is
  // replaced and the quotes stay. A value without quotes gets them together with the new URL.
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
  // A TOML value is taken exactly as written, a YAML one without surrounding white space.
  // configure_text reads the URL by the same rule, so the two must change together. The copy is
  // needed because the view points into value, which ends with this function.
  return std::string(style == ConfigType::Toml ? std::string_view(value->url)
                                               : strings::trim(value->url));
}

Result<std::optional<std::string>> configure_text(ConfigType style, std::string_view text,
                                                  std::string_view url) {
  const detail::TextOps* ops = LUMETRA_TRY(edits_of(style, text));
  std::string after;
  if (ops->has_entry(text)) {
    // An entry of another form first loses what makes it so, then gets the URL.
    std::string formed;
    // A view of either the original text or formed, which is declared outside the branch below so
    // that it outlives the view.
    std::string_view current = text;
    if (ops->form(text)) {
      formed = LUMETRA_TRY(ops->to_url_form(text));
      current = formed;
    }
    if (auto value = ops->url_value(current)) {
      const std::string_view named =
          style == ConfigType::Toml ? std::string_view(value->url) : strings::trim(value->url);
      if (same_server_url(named, url) && current == text) {
        return std::nullopt;
      }
      // The two are equal here only after a change of form; then the rewritten text already has
      // the right URL.
      after = named == url ? std::string(current) : with_url(current, *value, url);
    } else {
      // Our entry names no URL: it reaches nothing until it gets one.
      auto added = LUMETRA_TRY(ops->add_url(current, url));
      if (!added) {
        // An entry whose form was not touched is left alone. Once the form has been rewritten,
        // stopping without a URL would leave the change half done, so that case is an error.
        if (current == text) {
          return std::nullopt;
        }
        return fail("the lumetra entry has a url in a form that is not edited line by line; "
                    "change it by hand");
      }
      after = std::move(*added);
    }
  } else {
    after = LUMETRA_TRY(ops->add(text, url));
  }
  // Comes last, so that each path above, new entry or changed one, is checked against the original
  // text, and a failure returns no text to write.
  LUMETRA_TRY(check_text_edit(style, text, after, url));
  return after;
}

Result<std::optional<std::string>> remove_text(ConfigType style, std::string_view text) {
  const detail::TextOps* ops = LUMETRA_TRY(edits_of(style, text));
  // None says there was nothing to remove. That differs from an empty string, which is what can
  // remain when the entry was all the file held; remove_text_entry depends on the distinction.
  if (!ops->has_entry(text)) {
    return std::nullopt;
  }
  std::string after = LUMETRA_TRY(ops->remove(text));
  // Passing no URL sets this check apart from the one after an add.
  LUMETRA_TRY(check_text_edit(style, text, after, std::nullopt));
  return after;
}

} // namespace lumetra::editors::ide_config
