// The rows of the JSON styles: where each keeps our entry, what the entry looks like, how an
// entry is judged against it, and the edits that add, change and remove it, made on the bytes
// of the entry and its section alone (json_edit.hpp) in the file's own layout.

#include "editors/ide_styles.hpp"

#include "common/display_text.hpp"
#include "common/strings.hpp"
#include "editors/ide_json.hpp"
#include "editors/json_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace lumetra::editors::ide_config {
namespace {

namespace jr = lumetra::json;
using njson = nlohmann::json;
using json_edit::Layout;
using json_edit::Splice;

// What an existing entry is, against the form that configure writes.
struct Judged {
  std::optional<std::string> url;        // the URL it names
  std::optional<std::string> type;       // its `type` member
  std::optional<std::string> other_form; // how it differs (EntryState)
};

// One change of an entry's members, made in turn.
struct Change {
  enum class Kind : std::uint8_t { Delete, Set, SetItem };
  Kind kind = Kind::Set;
  std::string name;
  njson value = nullptr;
  std::size_t item = 0; // SetItem: the index in the array member `name`
};

Change deleted(std::string name) {
  return {.kind = Change::Kind::Delete, .name = std::move(name)};
}
Change set(std::string name, njson value) {
  return {.kind = Change::Kind::Set, .name = std::move(name), .value = std::move(value)};
}

// What sets one JSON style apart from the others.
struct JsonShape {
  std::string_view section; // the member that holds the entries; empty: the row's section key
  Judged (*judge)(const Candidate& row, const jr::Value& entry);
  // The entry that configure writes.
  njson (*entry_for)(const Candidate& row, std::string_view url);
  // The changes that make `entry` (judged `judged`) the one for `url`, the user's other
  // members kept.
  std::vector<Change> (*changes)(const Candidate& row, const jr::Value& entry, const Judged& judged,
                                 std::string_view url);
};

std::string section_of(const JsonShape& shape, const Candidate& row) {
  return std::string(shape.section.empty() ? std::string_view(row.section_key) : shape.section);
}

bool has_member(const jr::Value& entry, std::string_view key) {
  return detail::member_index(entry, key).has_value();
}

// The array member `key`, or null.
const jr::Value* array_member(const jr::Value& entry, std::string_view key) {
  const auto index = detail::member_index(entry, key);
  if (!index || entry.members[*index].value.kind != jr::Kind::Array) {
    return nullptr;
  }
  return &entry.members[*index].value;
}

// The index in `args` of the first string starting with "http".
std::optional<std::size_t> http_arg(const jr::Value* args) {
  if (args == nullptr) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < args->items.size(); ++i) {
    const jr::Value& arg = args->items[i];
    if (arg.kind == jr::Kind::String && arg.text.starts_with("http")) {
      return i;
    }
  }
  return std::nullopt;
}

bool has_string_item(const jr::Value* args, std::string_view text) {
  return args != nullptr &&
         std::any_of(args->items.begin(), args->items.end(), [&](const jr::Value& arg) {
           return arg.kind == jr::Kind::String && arg.text == text;
         });
}

// "runs npx -y mcp-remote http://…": the command and its string arguments.
std::string what_it_runs(const jr::Value& entry) {
  std::string out = "runs";
  if (auto command = detail::string_member(entry, "command")) {
    out += " " + *command;
  }
  if (const jr::Value* args = array_member(entry, "args")) {
    for (const jr::Value& arg : args->items) {
      if (arg.kind == jr::Kind::String) {
        out += " " + arg.text;
      }
    }
  }
  return out;
}

bool runs_something(const jr::Value& entry) {
  return has_member(entry, "command") || has_member(entry, "args");
}

njson bridge_args(std::string_view url, bool allow_http) {
  njson args = njson::array({"-y", "mcp-remote", std::string(url)});
  if (allow_http) {
    args.push_back("--allow-http");
  }
  return args;
}

// ---- the entry under a section, naming the URL (Json, JsonVsCode) ------------------------

// The `type` that the row's entry has; none where it has none.
std::optional<std::string> wanted_type(const Candidate& row, bool vscode) {
  return vscode ? std::optional<std::string>("http") : row.transport_type;
}

std::string url_key_of(const Candidate& row) {
  return row.url_key.value_or("url");
}

template <bool VsCode> Judged judge_url_entry(const Candidate& row, const jr::Value& entry) {
  Judged judged;
  if (entry.kind != jr::Kind::Object) {
    judged.other_form = "is not an object";
    return judged;
  }
  const std::string key = VsCode ? std::string("url") : url_key_of(row);
  judged.url = detail::string_member(entry, key);
  judged.type = detail::string_member(entry, "type");
  const std::optional<std::string> plain_url =
      key == "url" ? std::nullopt : detail::string_member(entry, "url");
  if (runs_something(entry)) {
    const bool beside = judged.url || plain_url;
    judged.other_form = what_it_runs(entry) + (beside ? " beside its URL" : "");
    if (!judged.url && !plain_url) {
      if (const jr::Value* args = array_member(entry, "args"); auto at = http_arg(args)) {
        judged.url = args->items[*at].text;
      }
    }
  }
  if (!judged.url && plain_url) {
    judged.url = plain_url;
    judged.other_form =
        judged.other_form.value_or(fmt::format("names its URL in \"url\", not \"{}\"", key));
  }
  if (judged.other_form) {
    return judged;
  }
  if (!judged.url) {
    judged.other_form = "names no URL";
  } else if (const auto type = wanted_type(row, VsCode); type && judged.type != type) {
    judged.other_form = judged.type
                            ? fmt::format("is of type \"{}\", not \"{}\"", *judged.type, *type)
                            : fmt::format("names no type (\"{}\")", *type);
  }
  return judged;
}

template <bool VsCode> njson url_entry(const Candidate& row, std::string_view url) {
  njson entry = njson::object();
  entry[VsCode ? std::string("url") : url_key_of(row)] = url;
  if (const auto type = wanted_type(row, VsCode)) {
    entry["type"] = *type;
  }
  return entry;
}

template <bool VsCode>
std::vector<Change> url_entry_changes(const Candidate& row, const jr::Value&, const Judged&,
                                      std::string_view url) {
  const std::string key = VsCode ? std::string("url") : url_key_of(row);
  std::vector<Change> changes{deleted("command"), deleted("args")};
  if (key != "url") {
    changes.push_back(deleted("url"));
  }
  changes.push_back(set(key, url));
  if (const auto type = wanted_type(row, VsCode)) {
    changes.push_back(set("type", *type));
  }
  return changes;
}

// ---- the entry that runs the mcp-remote bridge (JsonBridge, Zed) -------------------------

// How an entry that does not run the bridge with a URL names its server instead.
std::string other_than_bridge(const jr::Value& entry) {
  for (const std::string_view key : {"url", "serverUrl"}) {
    if (detail::string_member(entry, key)) {
      return fmt::format("names its URL in \"{}\" instead of running mcp-remote", key);
    }
  }
  if (runs_something(entry)) {
    return what_it_runs(entry);
  }
  return "names no URL";
}

// JsonBridge: "npx" running "mcp-remote" with the URL; Zed: the URL among the arguments of
// whatever command the user chose.
template <bool Zed> Judged judge_bridge_entry(const Candidate&, const jr::Value& entry) {
  Judged judged;
  if (entry.kind != jr::Kind::Object) {
    judged.other_form = "is not an object";
    return judged;
  }
  const jr::Value* args = array_member(entry, "args");
  const bool bridge = Zed || (detail::string_member(entry, "command") == "npx" &&
                              has_string_item(args, "mcp-remote"));
  if (const auto at = http_arg(args)) {
    judged.url = args->items[*at].text;
  }
  if (!bridge || !judged.url) {
    judged.other_form = other_than_bridge(entry);
    if (!judged.url) {
      judged.url = detail::string_member(entry, "url");
    }
  }
  return judged;
}

template <bool Zed> njson bridge_entry(const Candidate&, std::string_view url) {
  return njson{{"command", "npx"}, {"args", bridge_args(url, !Zed)}};
}

template <bool Zed>
std::vector<Change> bridge_entry_changes(const Candidate&, const jr::Value& entry,
                                         const Judged& judged, std::string_view url) {
  const jr::Value* args = array_member(entry, "args");
  if (!judged.other_form) {
    // The bridge on another address: the URL among its arguments, the others kept.
    return {{.kind = Change::Kind::SetItem, .name = "args", .value = url, .item = *http_arg(args)}};
  }
  return {deleted("url"), deleted("serverUrl"), deleted("type"), set("command", "npx"),
          set("args", bridge_args(url, !Zed))};
}

constexpr JsonShape k_url_shape{"", judge_url_entry<false>, url_entry<false>,
                                url_entry_changes<false>};
constexpr JsonShape k_vscode_shape{"servers", judge_url_entry<true>, url_entry<true>,
                                   url_entry_changes<true>};
constexpr JsonShape k_bridge_shape{"", judge_bridge_entry<false>, bridge_entry<false>,
                                   bridge_entry_changes<false>};
constexpr JsonShape k_zed_shape{"context_servers", judge_bridge_entry<true>, bridge_entry<true>,
                                bridge_entry_changes<true>};

// ---- reading -----------------------------------------------------------------------------

Result<detail::JsonFile> read_file(std::string_view text, const std::string& section) {
  auto file = detail::read_json_file(text, section);
  if (!file) {
    return fail(fmt::format("it could not be parsed ({})", file.error().display()));
  }
  return file;
}

// Refuses an edit of a file that holds a name twice where our entry is looked for.
Status require_single_names(const detail::JsonFile& file) {
  if (!file.repeated) {
    return {};
  }
  return fail(fmt::format("it holds the member \"{}\" twice in one object, and an editor reads "
                          "only one of them",
                          escaped_for_display(*file.repeated)));
}

bool holds(const Judged& judged, std::string_view url) {
  return !judged.other_form && judged.url && same_server_url(*judged.url, url);
}

template <const JsonShape& Shape>
Result<detail::EntryState> read_entry(const Candidate& row, std::string_view text) {
  const detail::JsonFile file = LUMETRA_TRY(read_file(text, section_of(Shape, row)));
  detail::EntryState state;
  state.present = file.entry.has_value();
  if (!state.present) {
    state.elsewhere = file.elsewhere;
    return state;
  }
  Judged judged = Shape.judge(row, *file.entry_value);
  state.url = std::move(judged.url);
  state.type = std::move(judged.type);
  state.other_form = std::move(judged.other_form);
  return state;
}

// ---- the edits -----------------------------------------------------------------------------

std::size_t line_start(std::string_view text, std::size_t pos) {
  const std::size_t before = text.substr(0, pos).find_last_of("\r\n");
  return before == std::string_view::npos ? 0 : before + 1;
}

// The bytes of `entry` (the value at its extent in `text`) after `changes`, each made on the
// entry as the one before left it.
Result<std::string> changed_entry(std::string_view text, const jr::Value& entry,
                                  const std::vector<Change>& changes, const Layout& layout,
                                  bool comments) {
  // From the start of the entry's line, so that the indentation of its lines is there.
  const std::size_t from = line_start(text, entry.extent.begin);
  const std::size_t at = entry.extent.begin - from;
  std::string window(text.substr(from, entry.extent.end - from));
  const bool over_lines = json_edit::is_over_lines(text, entry);
  for (const Change& change : changes) {
    const jr::Value value =
        LUMETRA_TRY(detail::read_json_value(std::string_view(window).substr(at), at, comments));
    const std::optional<std::size_t> index = detail::member_index(value, change.name);
    std::vector<Splice> splices;
    if (change.kind == Change::Kind::Delete) {
      if (!index) {
        continue;
      }
      splices = json_edit::remove_member(window, value, *index);
    } else if (change.kind == Change::Kind::SetItem) {
      const jr::Value& item = value.members.at(*index).value.items.at(change.item);
      splices = {json_edit::replace_value(window, item, change.value, layout, false)};
    } else if (index) {
      const jr::Value& old = value.members[*index].value;
      splices = {json_edit::replace_value(window, old, change.value, layout,
                                          json_edit::is_over_lines(window, old) || over_lines)};
    } else {
      splices = json_edit::add_member(window, value, change.name, change.value, layout, over_lines);
    }
    window = json_edit::spliced(window, std::move(splices));
  }
  return window.substr(at);
}

// The names of an object's members, in order.
std::vector<std::string> names_of(const jr::Value& object) {
  std::vector<std::string> names;
  names.reserve(object.members.size());
  for (const jr::Member& member : object.members) {
    names.push_back(member.key);
  }
  return names;
}

std::vector<std::string> without_name(std::vector<std::string> names, std::string_view name) {
  std::erase(names, std::string(name));
  return names;
}

// Checks that the edited text reads as JSON (with comments only where the file had them), its
// root and section holding the members they held but our entry and a section made for it, and
// our entry there and judged ours (`url` given) or gone.
template <const JsonShape& Shape>
Status check_edit(const Candidate& row, const detail::JsonFile& before, std::string_view after,
                  std::optional<std::string_view> url) {
  const std::string section = section_of(Shape, row);
  auto read = detail::read_json_file(after, section);
  const auto refused = [](std::string_view why) {
    return fail(fmt::format("the edited file would not read back {}", why));
  };
  if (!read) {
    return refused(fmt::format("as JSON ({})", read.error().display()));
  }
  if (read->comments && !before.comments) {
    return refused("as strict JSON");
  }
  if (!read->root || read->root->kind != jr::Kind::Object || read->repeated) {
    return refused("as an object with each name once");
  }
  const bool had_object = before.root && before.root->kind == jr::Kind::Object;
  const std::vector<std::string> old_root =
      had_object ? without_name(names_of(*before.root), section) : std::vector<std::string>{};
  const bool section_object =
      before.section && before.section_member()->value.kind == jr::Kind::Object;
  const std::vector<std::string> old_section =
      section_object ? without_name(names_of(before.section_member()->value), "lumetra")
                     : std::vector<std::string>{};
  const std::vector<std::string> new_section =
      read->section && read->section_member()->value.kind == jr::Kind::Object
          ? without_name(names_of(read->section_member()->value), "lumetra")
          : std::vector<std::string>{};
  if (without_name(names_of(*read->root), section) != old_root || new_section != old_section) {
    return refused("with the other members where they were");
  }
  if (url ? !read->entry || !holds(Shape.judge(row, *read->entry_value), *url)
          : read->entry.has_value()) {
    return refused(url ? "with our entry naming the URL" : "without our entry");
  }
  return {};
}

template <const JsonShape& Shape>
Result<std::optional<std::string>> add_entry(const Candidate& row, std::string_view text,
                                             std::string_view url) {
  const std::string section = section_of(Shape, row);
  const detail::JsonFile file = LUMETRA_TRY(read_file(text, section));
  if (file.root && file.root->kind != jr::Kind::Object && file.root->kind != jr::Kind::Null) {
    return fail("it does not hold a JSON object");
  }
  LUMETRA_TRY(require_single_names(file));
  const Layout layout = json_edit::layout_of(text, file.root ? *file.root : jr::Value{});
  const njson entry = Shape.entry_for(row, url);
  const njson servers = njson{{"lumetra", entry}};
  std::vector<Splice> splices;
  if (!file.root || file.root->kind == jr::Kind::Null) {
    const std::string document = json_edit::written(njson{{section, servers}}, "", layout, true);
    if (!file.root) {
      splices = {{0, text.size(), document + layout.line_break}};
    } else {
      splices = {
          {file.root->extent.begin, file.root->extent.end - file.root->extent.begin, document}};
    }
  } else if (!file.section) {
    // An empty root is written over lines, as a new file is.
    splices = json_edit::add_member(text, *file.root, section, servers, layout,
                                    file.root->members.empty());
  } else if (const jr::Value& value = file.section_member()->value; value.kind == jr::Kind::Null) {
    splices = {json_edit::replace_value(text, value, servers, layout,
                                        json_edit::is_over_lines(text, *file.root))};
  } else if (value.kind != jr::Kind::Object) {
    return fail(fmt::format("its member \"{}\" is not an object, so there is no place for our "
                            "entry beside what it holds",
                            escaped_for_display(section)));
  } else if (!file.entry) {
    // An empty section written on one line is filled on one line, so that a removal gives
    // it back as it was.
    splices = json_edit::add_member(text, value, "lumetra", entry, layout, false);
  } else {
    const Judged judged = Shape.judge(row, *file.entry_value);
    if (holds(judged, url)) {
      return std::nullopt;
    }
    const jr::Value& old = file.entry_member()->value;
    if (old.kind != jr::Kind::Object) {
      splices = {json_edit::replace_value(text, old, entry, layout,
                                          json_edit::is_over_lines(text, value))};
    } else {
      const std::string bytes = LUMETRA_TRY(
          changed_entry(text, *file.entry_value, Shape.changes(row, *file.entry_value, judged, url),
                        layout, file.comments));
      splices = {{old.extent.begin, old.extent.end - old.extent.begin, bytes}};
    }
  }
  std::string after = json_edit::spliced(text, std::move(splices));
  LUMETRA_TRY(check_edit<Shape>(row, file, after, url));
  return after;
}

bool is_white_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

template <const JsonShape& Shape>
Result<std::optional<detail::Removal>> remove_entry(const Candidate& row, std::string_view text) {
  // A file that cannot be read may hold our entry: that is no "nothing to remove".
  const detail::JsonFile file = LUMETRA_TRY(read_file(text, section_of(Shape, row)));
  if (!file.entry) {
    return std::nullopt;
  }
  LUMETRA_TRY(require_single_names(file));
  const jr::Value& root = *file.root;
  const jr::Value& servers = file.section_member()->value;
  const bool alone =
      servers.members.size() == 1 && json_edit::holds_only_blanks_beside_members(text, servers);
  // A section that held nothing but our entry goes with it, unless it is written on one line
  // in a file that is not: that is an empty section of the user's that configure filled.
  const bool with_section =
      alone && !(!json_edit::is_over_lines(text, servers) && json_edit::is_over_lines(text, root));
  detail::Removal removal;
  removal.text =
      json_edit::spliced(text, with_section ? json_edit::remove_member(text, root, *file.section)
                                            : json_edit::remove_member(text, servers, *file.entry));
  removal.nothing_else = with_section && root.members.size() == 1 &&
                         json_edit::holds_only_blanks_beside_members(text, root) &&
                         is_white_space(text.substr(0, root.extent.begin)) &&
                         is_white_space(text.substr(root.extent.end));
  LUMETRA_TRY(check_edit<Shape>(row, file, removal.text, std::nullopt));
  return removal;
}

template <const JsonShape& Shape>
std::string preview_entry(const Candidate& row, std::string_view url) {
  return format_json_preview(njson{{"lumetra", Shape.entry_for(row, url)}});
}

// The preview of an entry on one line, as an error message shows it.
std::string on_one_line(std::string_view preview) {
  std::string line;
  for (const std::string_view part : strings::split(preview, '\n')) {
    if (line.ends_with(',')) {
      line += ' ';
    }
    line += strings::trim(part);
  }
  return line;
}

template <const JsonShape& Shape>
std::string by_hand(const Candidate& row, std::optional<std::string_view> url) {
  const std::string section = section_of(Shape, row);
  return url ? fmt::format("add this entry to \"{}\" by hand: {}", section,
                           on_one_line(preview_entry<Shape>(row, *url)))
             : fmt::format("remove the \"lumetra\" entry from \"{}\" by hand", section);
}

template <const JsonShape& Shape> constexpr detail::StyleOps json_ops(std::string_view name) {
  return {name,
          read_entry<Shape>,
          add_entry<Shape>,
          remove_entry<Shape>,
          preview_entry<Shape>,
          by_hand<Shape>,
          nullptr};
}

} // namespace

namespace detail {

constinit const StyleOps k_json_ops = json_ops<k_url_shape>("Json");
constinit const StyleOps k_json_vscode_ops = json_ops<k_vscode_shape>("JsonVsCode");
constinit const StyleOps k_json_bridge_ops = json_ops<k_bridge_shape>("JsonBridge");
constinit const StyleOps k_zed_ops = json_ops<k_zed_shape>("Zed");

const StyleOps& style_ops(ConfigType type) {
  // In the order of ConfigType's values.
  static constexpr std::array<const StyleOps*, 8> k_rows{
      &k_json_ops, &k_json_vscode_ops, &k_json_bridge_ops, &k_toml_ops,
      &k_yaml_ops, &k_zed_ops,         &k_hermes_ops,      &k_manual_ops};
  const auto index = static_cast<std::size_t>(type);
  return *k_rows.at(index < k_rows.size() ? index : k_rows.size() - 1);
}

} // namespace detail
} // namespace lumetra::editors::ide_config
