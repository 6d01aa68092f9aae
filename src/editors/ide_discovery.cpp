// Discovery: which harnesses are present, and what their files hold now.

#include "editors/ide_config.hpp"

#include "editors/ide_text.hpp"
#include "editors/user_file.hpp"

#include <algorithm>

namespace lumetra::editors::ide_config {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

bool is_json_section_style(ConfigType type) {
  return type == ConfigType::Json || type == ConfigType::JsonVsCode;
}

// The text of a text-style file, none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = read_user_text(path);
  if (!text || !*text) {
    return std::nullopt;
  }
  return std::move(**text);
}

bool zed_has_lumetra(const json& document) {
  if (!document.is_object()) {
    return false;
  }
  auto servers = document.find("context_servers");
  return servers != document.end() && servers->is_object() && servers->contains("lumetra");
}

bool has_entry(const Candidate& row) {
  switch (row.config_type) {
  case ConfigType::Json:
  case ConfigType::JsonVsCode:
  case ConfigType::JsonBridge:
  case ConfigType::Zed: {
    auto document = read_json(row.config_path);
    if (!document) {
      return false;
    }
    if (row.config_type == ConfigType::JsonBridge) {
      return has_lumetra_json_bridge(*document, row.section_key);
    }
    if (row.config_type == ConfigType::Zed) {
      return zed_has_lumetra(*document);
    }
    return has_lumetra_json(*document, row.section_key);
  }
  case ConfigType::Toml:
  case ConfigType::Yaml:
  case ConfigType::Hermes: {
    auto text = read_text(row.config_path);
    return text && has_lumetra_text(row.config_type, *text);
  }
  case ConfigType::Manual:
    break;
  }
  return false;
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The URL that the entry names; read again from the file, as the presence test was.
std::optional<std::string> configured_url_of(const Candidate& row) {
  switch (row.config_type) {
  case ConfigType::Json:
  case ConfigType::JsonVsCode: {
    auto entry = json_lumetra_entry(row.config_path, row.section_key);
    if (!entry) {
      return std::nullopt;
    }
    if (auto url = string_member(*entry, row.url_key.value_or("url"))) {
      return url;
    }
    return string_member(*entry, "url");
  }
  case ConfigType::JsonBridge:
  case ConfigType::Zed: {
    auto document = read_json(row.config_path);
    const std::string_view section =
        row.config_type == ConfigType::Zed ? std::string_view("context_servers") : row.section_key;
    if (!document || !document->is_object()) {
      return std::nullopt;
    }
    const json* args = nullptr;
    if (auto s = document->find(section); s != document->end() && s->is_object()) {
      if (auto e = s->find("lumetra"); e != s->end() && e->is_object()) {
        if (auto a = e->find("args"); a != e->end() && a->is_array()) {
          args = &*a;
        }
      }
    }
    return args == nullptr ? std::nullopt : first_http_arg(*args);
  }
  case ConfigType::Toml:
  case ConfigType::Yaml:
  case ConfigType::Hermes: {
    auto text = read_text(row.config_path);
    return text ? text_lumetra_url(row.config_type, *text) : std::nullopt;
  }
  case ConfigType::Manual:
    break;
  }
  return std::nullopt;
}

Harness harness_from(const Candidate& row) {
  Harness harness;
  harness.id = row.id;
  harness.label = row.label;
  harness.section_key = row.section_key;
  harness.config_path = row.config_path;
  harness.url_key = row.url_key;
  harness.transport_type = row.transport_type;
  harness.manual_steps = row.manual_steps;
  harness.confined_to = row.confined_to;
  harness.config_type = row.config_type;
  harness.installed = true;
  if (row.config_type == ConfigType::Manual) {
    return harness;
  }
  harness.has_lumetra = has_entry(row);
  if (!harness.has_lumetra) {
    return harness;
  }
  harness.configured_url = configured_url_of(row);
  if (row.transport_type && is_json_section_style(row.config_type)) {
    if (auto entry = json_lumetra_entry(row.config_path, row.section_key)) {
      harness.entry_type = string_member(*entry, "type");
    }
  }
  return harness;
}

// The row that stands for one id, or null when the harness is not installed.
const Candidate* choose(const std::vector<const Candidate*>& members) {
  if (members.front()->config_type == ConfigType::Manual) {
    return path_exists(members.front()->detect_dir) ? members.front() : nullptr;
  }
  for (const Candidate* row : members) {
    if (path_exists(row->config_path)) {
      return row;
    }
  }
  for (const Candidate* row : members) {
    if (path_exists(row->detect_dir)) {
      return row;
    }
  }
  return nullptr;
}

} // namespace

std::vector<Harness> discover_harnesses(const fs::path& project, const fs::path& home,
                                        const fs::path& app_data) {
  const std::vector<Candidate> rows = candidate_configs(project, home, app_data);
  std::vector<std::string> ids;
  for (const Candidate& row : rows) {
    if (std::find(ids.begin(), ids.end(), row.id) == ids.end()) {
      ids.push_back(row.id);
    }
  }
  std::vector<Harness> found;
  for (const std::string& id : ids) {
    std::vector<const Candidate*> members;
    for (const Candidate& row : rows) {
      if (row.id == id) {
        members.push_back(&row);
      }
    }
    if (const Candidate* chosen = choose(members)) {
      found.push_back(harness_from(*chosen));
    }
  }
  return found;
}

} // namespace lumetra::editors::ide_config
