// The self-update check and install.

#include "update.hpp"

#include "config.hpp"
#include "error_text.hpp"
#include "minisign.hpp"

#include "common/base64.hpp"
#include "common/display_text.hpp"
#include "common/json_document.hpp"
#include "common/semver.hpp"
#include "net/http_client.hpp"
#include "platform/fs.hpp"
#include "platform/temp_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::desktop_lib {
namespace {

// Feeds are small; only the program file gets the large cap.
constexpr std::uint64_t k_max_feed_bytes = 1024 * 1024;
// The task is detached and ends with the process, so it keeps libcurl's own connect timeout
// and no stall check; a feed is found within five redirects.
constexpr int k_max_redirects = 5;
constexpr std::chrono::seconds k_connect_timeout{300};

// A GET through the program's HTTP client. A body past `max_bytes` is "larger than" it,
// whatever the status; other failures name the URL.
Result<net::HttpResponse> fetch(const std::string& url, std::uint64_t max_bytes) {
  net::HttpRequest request;
  request.url = url;
  request.max_body_bytes = max_bytes;
  request.max_redirects = k_max_redirects;
  request.connect_timeout = k_connect_timeout;
  request.stall_time = std::chrono::seconds(0);
  Result<net::HttpResponse> response = net::http_get(request);
  if (!response && response.error().find<net::BodyTooLarge>() != nullptr) {
    return fail(fmt::format("the download is larger than {} bytes", max_bytes));
  }
  return with_context(std::move(response),
                      fmt::format("request to {} failed", escaped_for_display(url)));
}

Result<UpdateOffer> platform_entry(const nlohmann::json& feed, std::string_view platform) {
  const nlohmann::json* entry = nullptr;
  if (feed.contains("platforms") && feed["platforms"].is_object()) {
    const auto found = feed["platforms"].find(std::string(platform));
    if (found != feed["platforms"].end()) {
      entry = &*found;
    }
  } else if (feed.contains("url")) {
    entry = &feed;
  }
  if (entry == nullptr) {
    return fail(fmt::format("the feed has no entry for platform {}", platform));
  }
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
      !entry->contains("signature") || !(*entry)["signature"].is_string()) {
    return fail(fmt::format("the feed's entry for {} lacks its url or signature", platform));
  }
  return UpdateOffer{
      {}, (*entry)["url"].get<std::string>(), (*entry)["signature"].get<std::string>()};
}

// Readers see the old file or the new one whole; the mode is set whatever the umask.
Status write_atomically(const std::filesystem::path& path, std::string_view bytes,
                        unsigned permissions) {
  auto temp =
      LUMETRA_TRY(platform::TempFile::create(path, "tmp", platform::TempName::Unique, permissions));
  LUMETRA_TRY(temp.write(bytes));
  LUMETRA_TRY(temp.set_permissions(permissions));
  return temp.commit();
}

Status install_file(const UpdateSettings& settings, const std::string& bytes) {
  const std::filesystem::path folder =
      LUMETRA_TRY(platform::create_private_temp_dir("lumetra-desktop-update-"));
  const auto cleanup = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  };
  const std::filesystem::path staged = folder / settings.program.filename();
  auto status = write_atomically(staged, bytes, 0700);
  if (status) {
    // The staged copy is read back, so what is put in place is what was verified on disk.
    auto staged_bytes = platform::read_file(staged, bytes.size());
    status = !staged_bytes            ? Status(fail(std::move(staged_bytes).error()))
             : *staged_bytes != bytes ? Status(fail("the staged update changed on disk"))
                                      : write_atomically(settings.program, *staged_bytes, 0755);
  }
  cleanup();
  return with_context(std::move(status), fmt::format("cannot put the update in place of {}",
                                                     settings.program.string()));
}

} // namespace

UpdateSettings build_update_settings(std::filesystem::path program) {
  return UpdateSettings{std::string(generated::k_update_endpoint),
                        std::string(generated::k_update_pubkey), std::string(DESKTOP_VERSION),
                        std::string(k_update_platform), std::move(program)};
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdateSettings& settings) {
  const net::HttpResponse answer = LUMETRA_TRY(fetch(settings.endpoint, k_max_feed_bytes));
  if (answer.status == 204) {
    return std::nullopt;
  }
  if (answer.status < 200 || answer.status > 299) {
    return fail(fmt::format("the feed answered with status {}", answer.status));
  }
  const nlohmann::json feed =
      LUMETRA_TRY(with_context(json::parse_document(answer.body), "the feed is not a JSON object"));
  if (!feed.is_object()) {
    return fail("the feed is not a JSON object");
  }
  if (!feed.contains("version") || !feed["version"].is_string()) {
    return fail("the feed has no version");
  }
  const semver::Version offered = LUMETRA_TRY(with_context(
      semver::parse(feed["version"].get<std::string>()), "the feed's version is not valid"));
  UpdateOffer offer = LUMETRA_TRY(platform_entry(feed, settings.platform));
  const semver::Version current = LUMETRA_TRY(semver::parse(settings.current_version));
  if (!(offered > current)) {
    return std::nullopt;
  }
  offer.version = offered.to_string();
  return offer;
}

Status download_and_install(const UpdateSettings& settings, const UpdateOffer& offer) {
  const minisign::PublicKey key = LUMETRA_TRY(minisign::parse_public_key_base64(settings.pubkey));
  const std::string signature = LUMETRA_TRY(
      with_context(base64::decode(offer.signature), "the update's signature is not Base64"));
  const net::HttpResponse answer = LUMETRA_TRY(fetch(offer.url, settings.max_download_bytes));
  if (answer.status < 200 || answer.status > 299) {
    return fail(fmt::format("the download answered with status {}", answer.status));
  }
  LUMETRA_TRY(minisign::verify(signature, answer.body, key));
  return install_file(settings, answer.body);
}

std::optional<std::string> check_desktop_update(const UpdateSettings& settings) {
  if (settings.endpoint.empty()) {
    return "desktop update check unavailable: no update endpoint is configured\n";
  }
  if (auto key = minisign::parse_public_key_base64(settings.pubkey); !key) {
    return fmt::format("desktop update check unavailable: {}\n", error_text(key.error()));
  }
  auto offer = check_for_update(settings);
  if (!offer) {
    return fmt::format("desktop update check failed: {}\n", error_text(offer.error()));
  }
  if (!*offer) {
    return std::nullopt;
  }
  const std::string version = (*offer)->version;
  if (auto installed = download_and_install(settings, **offer); !installed) {
    return fmt::format("desktop update {} failed to install: {}\n", version,
                       error_text(installed.error()));
  }
  return fmt::format("desktop update {} installed; it starts with the next launch.\n", version);
}

} // namespace lumetra::desktop_lib
