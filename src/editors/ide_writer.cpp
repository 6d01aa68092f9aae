// The writer: configure, remove and preview the `lumetra` entry for every file style.

#include "editors/ide_config.hpp"

#include "editors/ide_text.hpp"
#include "editors/user_file.hpp"
#include "platform/fs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace lumetra::editors::ide_config {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

bool is_json_style(ConfigType type) {
  return type == ConfigType::Json || type == ConfigType::JsonVsCode ||
         type == ConfigType::JsonBridge || type == ConfigType::Zed;
}

// Where the style keeps its entries.
std::string section_of(const Harness& harness) {
  switch (harness.config_type) {
  case ConfigType::JsonVsCode:
    return "servers";
  case ConfigType::Zed:
    return "context_servers";
  default:
    return harness.section_key;
  }
}

json bridge_args(std::string_view url, bool allow_http) {
  json args = json::array({"-y", "mcp-remote", std::string(url)});
  if (allow_http) {
    args.push_back("--allow-http");
  }
  return args;
}

// The entry configure_harness writes for a JSON style.
json json_entry(const Harness& harness, std::string_view url) {
  json entry = json::object();
  switch (harness.config_type) {
  case ConfigType::JsonVsCode:
    entry["type"] = "http";
    entry["url"] = url;
    break;
  case ConfigType::JsonBridge:
  case ConfigType::Zed:
    entry["command"] = "npx";
    entry["args"] = bridge_args(url, harness.config_type == ConfigType::JsonBridge);
    break;
  default:
    entry[harness.url_key.value_or("url")] = url;
    if (harness.transport_type) {
      entry["type"] = *harness.transport_type;
    }
    break;
  }
  return entry;
}

bool is_string(const json& object, std::string_view key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool args_contain(const json& entry, std::string_view url) {
  auto args = entry.find("args");
  if (args == entry.end() || !args->is_array()) {
    return false;
  }
  return std::any_of(args->begin(), args->end(), [&](const json& arg) {
    return arg.is_string() && arg.get_ref<const std::string&>() == url;
  });
}

bool already_configured(const Harness& harness, const json& entry, std::string_view url) {
  if (!entry.is_object()) {
    return false;
  }
  switch (harness.config_type) {
  case ConfigType::JsonVsCode:
    return is_string(entry, "type", "http") && is_string(entry, "url", url);
  case ConfigType::JsonBridge:
    return is_string(entry, "command", "npx") && args_contain(entry, url);
  case ConfigType::Zed:
    return args_contain(entry, url);
  default:
    return is_string(entry, harness.url_key.value_or("url"), url) &&
           (!harness.transport_type || is_string(entry, "type", *harness.transport_type));
  }
}

// An existing JSON file's document for changing, and the version it was read from.
struct JsonForChange {
  json document;
  EditBase base;
};

// The document of an existing JSON file for changing; a missing file gives an empty object.
// A file that cannot be read or parsed, or holds something other than an object or null, is
// an error, so that it is never overwritten.
Result<JsonForChange> load_json_for_change(const fs::path& path) {
  auto source = read_for_edit(path);
  if (!source) {
    return fail(std::move(source).error().context(
        fmt::format("{} could not be read; it was left unchanged", path.string())));
  }
  if (!source->bytes) {
    return JsonForChange{.document = json::object(), .base = source->base};
  }
  std::string problem;
  auto document = parse_json_text(*source->bytes, &problem);
  if (!document) {
    return fail(
        fmt::format("{} could not be parsed ({}); it was left unchanged", path.string(), problem));
  }
  if (document->is_null()) {
    return JsonForChange{.document = json::object(), .base = source->base};
  }
  if (!document->is_object()) {
    return fail(
        fmt::format("{} does not hold a JSON object; it was left unchanged", path.string()));
  }
  return JsonForChange{.document = std::move(*document), .base = source->base};
}

Result<bool> configure_json(const Harness& harness, std::string_view url) {
  auto [document, base] = LUMETRA_TRY(load_json_for_change(harness.config_path));
  json& section = ensure_section(document, section_of(harness));
  if (auto it = section.find("lumetra");
      it != section.end() && already_configured(harness, *it, url)) {
    return false;
  }
  section["lumetra"] = json_entry(harness, url);
  LUMETRA_TRY(write_user_file(harness.config_path, pretty_json(document), base));
  return true;
}

// Deletes `document[key].lumetra` when that exists.
bool erase_entry(json& document, std::string_view key) {
  if (!document.is_object()) {
    return false;
  }
  auto section = document.find(key);
  if (section == document.end() || !section->is_object() || !section->contains("lumetra")) {
    return false;
  }
  section->erase("lumetra");
  return true;
}

Result<bool> remove_json(const Harness& harness) {
  auto source = read_for_edit(harness.config_path);
  if (!source || !source->bytes) {
    return false;
  }
  auto document = parse_json_text(*source->bytes);
  if (!document || !document->is_object()) {
    return false;
  }
  const std::string key = section_of(harness);
  bool removed = erase_entry(*document, key);
  if (!removed && harness.config_type != ConfigType::Zed) {
    for (auto& [name, value] : document->items()) {
      if (erase_entry(value, key)) {
        removed = true;
        break;
      }
    }
  }
  if (!removed) {
    return false;
  }
  LUMETRA_TRY(write_user_file(harness.config_path, pretty_json(*document), source->base));
  return true;
}

Status write_text(const fs::path& path, std::string_view text) {
  return write_user_file(path, text);
}

Result<bool> configure_text_file(const Harness& harness, std::string_view url) {
  const fs::path& path = harness.config_path;
  const EditSource source = LUMETRA_TRY(read_text_for_edit(path));
  auto edited = configure_text(harness.config_type, source.bytes.value_or(""), url);
  if (!edited) {
    return fail(
        std::move(edited).error().context(fmt::format("{} was left unchanged", path.string())));
  }
  if (!*edited) {
    return false;
  }
  LUMETRA_TRY(write_user_file(path, **edited, source.base));
  return true;
}

Result<bool> remove_text_file(const Harness& harness) {
  const fs::path& path = harness.config_path;
  if (!path_exists(path)) {
    return false;
  }
  const EditSource source = LUMETRA_TRY(read_text_for_edit(path));
  auto edited = remove_text(harness.config_type, source.bytes.value_or(""));
  if (!edited) {
    return fail(
        std::move(edited).error().context(fmt::format("{} was left unchanged", path.string())));
  }
  if (!*edited) {
    return false;
  }
  LUMETRA_TRY(write_user_file(path, **edited, source.base));
  return true;
}

// Refuses the file of a project-relative row when it leads out of the project folder through a
// symbolic link, the file itself or a folder on its way.
Status require_inside_project(const Harness& harness) {
  if (harness.confined_to.empty()) {
    return {};
  }
  std::error_code ec;
  const fs::path project = fs::weakly_canonical(harness.confined_to, ec);
  const fs::path resolved = ec ? fs::path() : fs::weakly_canonical(harness.config_path, ec);
  if (ec) {
    return fail(
        Error::os(ec).context(fmt::format("cannot resolve {}", harness.config_path.string())));
  }
  if (std::mismatch(project.begin(), project.end(), resolved.begin(), resolved.end()).first ==
      project.end()) {
    return {};
  }
  return fail(fmt::format("{} leads through a symbolic link to {}, outside the project folder "
                          "{}; it was left unchanged",
                          harness.config_path.string(), resolved.string(), project.string()));
}

} // namespace

Result<bool> rewrite_lumetra_url(const fs::path& path, std::string_view text, ConfigType style,
                                 std::string_view url) {
  auto span = find_lumetra_url(style, text);
  if (!span || text.substr(span->begin, span->size()) == url) {
    return false;
  }
  std::string after;
  after.append(text.substr(0, span->begin)).append(url).append(text.substr(span->end));
  if (auto checked = check_text_edit(style, text, after, url); !checked) {
    return fail(
        std::move(checked).error().context(fmt::format("{} was left unchanged", path.string())));
  }
  LUMETRA_TRY(write_text(path, after));
  return true;
}

Result<bool> configure_harness(const Harness& harness, std::uint16_t port) {
  const std::string url = lumetra_server_url(port);
  Result<bool> result = false;
  if (auto inside = require_inside_project(harness); !inside) {
    result = std::unexpected(std::move(inside).error());
  } else if (is_json_style(harness.config_type)) {
    result = edit_user_file(harness.config_path, [&] { return configure_json(harness, url); });
  } else if (is_text_style(harness.config_type)) {
    result = edit_user_file(harness.config_path, [&] { return configure_text_file(harness, url); });
  }
  return with_context(std::move(result), fmt::format("failed to configure {}", harness.label));
}

Result<bool> remove_harness(const Harness& harness) {
  Result<bool> result = false;
  if (auto inside = require_inside_project(harness); !inside) {
    result = std::unexpected(std::move(inside).error());
  } else if (is_text_style(harness.config_type)) {
    result = edit_user_file(harness.config_path, [&] { return remove_text_file(harness); });
  } else if (harness.config_type != ConfigType::Manual) {
    result = edit_user_file(harness.config_path, [&] { return remove_json(harness); });
  }
  return with_context(std::move(result),
                      fmt::format("failed to remove {} configuration", harness.label));
}

std::string preview_harness(const Harness& harness, std::uint16_t port) {
  const std::string url = lumetra_server_url(port);
  switch (harness.config_type) {
  case ConfigType::Toml:
    return fmt::format("[mcp_servers.lumetra]\nurl = \"{}\"", url);
  case ConfigType::Yaml:
    return fmt::format("- name: lumetra\n  url: \"{}\"\n  type: streamable-http", url);
  case ConfigType::Hermes:
    return fmt::format("lumetra:\n  url: \"{}\"", url);
  case ConfigType::Manual:
    return {};
  default:
    return format_json_preview(json{{"lumetra", json_entry(harness, url)}});
  }
}

} // namespace lumetra::editors::ide_config
