// The self-update check and install.

#include "update.hpp"

#include "config.hpp"
#include "error_text.hpp"
#include "minisign.hpp"

#include "common/base64.hpp"
#include "common/display_text.hpp"
#include "common/json_document.hpp"
#include "common/product.hpp"
#include "common/semver.hpp"
#include "common/strings.hpp"
#include "net/http_client.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/temp_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::desktop_lib {
namespace {

// Feeds are small; only the program file gets the large cap.
constexpr std::uint64_t k_max_feed_bytes = 1024 * 1024;
// The task keeps libcurl's own connect timeout and no stall check (a stop ends its transfers
// within about a second); a feed is found within five redirects.
constexpr int k_max_redirects = 5;
constexpr std::chrono::seconds k_connect_timeout{300};
// The staged download is read back in pieces of this size.
constexpr std::size_t k_copy_chunk_bytes = 1024 * 1024;
// The private folders the downloads are staged in, one per process.
constexpr std::string_view k_staging_prefix = "lumetra-desktop-update-";

net::HttpRequest update_request(const std::string& url, std::uint64_t max_bytes,
                                std::stop_token stop) {
  net::HttpRequest request;
  request.url = url;
  request.max_body_bytes = max_bytes;
  request.max_redirects = k_max_redirects;
  request.connect_timeout = k_connect_timeout;
  request.stall_time = std::chrono::seconds(0);
  request.stop = std::move(stop);
  return request;
}

// A transfer's failure as the update reports it: a body past `max_bytes` is "larger than"
// it, whatever the status; other failures name the URL.
template <class T>
Result<T> transfer_result(Result<T> result, const std::string& url, std::uint64_t max_bytes) {
  if (!result && result.error().template find<net::BodyTooLarge>() != nullptr) {
    return fail(fmt::format("the download is larger than {} bytes", max_bytes));
  }
  return with_context(std::move(result),
                      fmt::format("request to {} failed", escaped_for_display(url)));
}

Result<net::HttpResponse> fetch(const std::string& url, std::uint64_t max_bytes,
                                std::stop_token stop) {
  return transfer_result(net::http_get(update_request(url, max_bytes, std::move(stop))), url,
                         max_bytes);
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

Status cancelled_when(const std::stop_token& stop) {
  if (stop.stop_requested()) {
    return fail("the program is quitting");
  }
  return {};
}

// Streams the download into `staged`, a new file.
Status download_to(const std::filesystem::path& staged, const UpdateSettings& settings,
                   const UpdateOffer& offer, const std::stop_token& stop) {
  platform::File file =
      LUMETRA_TRY(platform::File::open(staged, platform::OpenMode::CreateNew, 0700));
  const int status = LUMETRA_TRY(transfer_result(
      net::http_get_to(update_request(offer.url, settings.max_download_bytes, stop),
                       [&file](std::string_view chunk) { return file.write_all(chunk); }),
      offer.url, settings.max_download_bytes));
  if (status < 200 || status > 299) {
    return fail(fmt::format("the download answered with status {}", status));
  }
  return file.close();
}

// Reads the staged file once: what it holds goes into the temporary beside the program and
// into the signature's check, so what is put in place is exactly what was verified. Only a
// signature over the whole file (not its digest) needs the file in memory.
Status install_staged(const std::filesystem::path& staged, platform::TempFile target,
                      const minisign::Signature& signature, const minisign::PublicKey& key,
                      const std::stop_token& stop) {
  platform::File source = LUMETRA_TRY(platform::File::open(staged, platform::OpenMode::Read));
  minisign::Digest digest;
  std::string whole;
  std::string buffer(k_copy_chunk_bytes, '\0');
  while (true) {
    LUMETRA_TRY(cancelled_when(stop));
    const std::size_t read = LUMETRA_TRY(source.read_some(buffer));
    if (read == 0) {
      break;
    }
    const std::string_view chunk(buffer.data(), read);
    LUMETRA_TRY(target.write(chunk));
    if (signature.prehashed) {
      LUMETRA_TRY(digest.update(chunk));
    } else {
      whole.append(chunk);
    }
  }
  const std::string message = signature.prehashed ? LUMETRA_TRY(digest.finish()) : whole;
  LUMETRA_TRY(minisign::check(signature, message, key));
  LUMETRA_TRY(target.set_permissions(0755));
  LUMETRA_TRY(cancelled_when(stop));
  return target.commit();
}

// The download, staged in a private folder of this process and removed with it. The new build
// goes into an unnamed temporary beside the program, made first: a folder that cannot take it
// fails the install before anything is downloaded.
Status install_from(const UpdateSettings& settings, const UpdateOffer& offer,
                    const minisign::Signature& signature, const minisign::PublicKey& key,
                    const std::stop_token& stop) {
  auto target =
      platform::TempFile::create(settings.program, "tmp", platform::TempName::Unnamed, 0755);
  if (!target) {
    return fail(std::move(target.error()).attach(ProgramFolderUnwritable{}));
  }
  const std::filesystem::path folder =
      LUMETRA_TRY(platform::create_process_temp_dir(k_staging_prefix));
  const std::filesystem::path staged = folder / settings.program.filename();
  Status status = download_to(staged, settings, offer, stop);
  if (status) {
    status = with_context(
        install_staged(staged, std::move(*target), signature, key, stop),
        fmt::format("cannot put the update in place of {}", settings.program.string()));
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}

// The signature's trusted comment says what was signed: "<program> <version> <platform>".
// The feed's offer is taken only when the signer said the same, so a file signed for an
// older version or another platform is not installed whatever the feed claims.
Status check_signed_comment(std::string_view comment, const UpdateSettings& settings,
                            const UpdateOffer& offer) {
  const std::vector<std::string_view> words = strings::split(comment, ' ');
  const auto signed_version =
      words.size() == 3 ? semver::parse(words[1]) : Result<semver::Version>(fail("no version"));
  if (!signed_version) {
    return fail(fmt::format("the signed comment \"{}\" does not name the program, the version "
                            "and the platform",
                            escaped_for_display(comment)));
  }
  const semver::Version offered = LUMETRA_TRY(semver::parse(offer.version));
  if (words[0] != k_update_program || !(*signed_version == offered) ||
      words[2] != settings.platform) {
    return fail(fmt::format("the file is signed as \"{}\", not as {} {} {}",
                            escaped_for_display(comment), k_update_program, offer.version,
                            settings.platform));
  }
  const semver::Version current = LUMETRA_TRY(semver::parse(settings.current_version));
  if (!(*signed_version > current)) {
    return fail(fmt::format("the file is signed as version {}, which is not newer than {}",
                            escaped_for_display(words[1]), settings.current_version));
  }
  return {};
}

// The report of an update that the program's folder cannot take: why, and the way to it.
UpdateReport cannot_install(const UpdateSettings& settings, std::string_view version,
                            const Error& error) {
  const std::string folder = settings.program.parent_path().string();
  const std::string how = fmt::format("install {} {} from {} in a folder that you can write to",
                                      k_product_name, version, product::k_download_page_url);
  return {fmt::format("desktop update {} cannot be installed: the program's folder {} cannot take "
                      "the new build ({}); to update, {}\n",
                      version, folder, error_text(error), how),
          fmt::format("{} {} is out, but this copy cannot update itself: its folder {} cannot "
                      "be written. To update, {}.",
                      k_product_name, version, folder, how)};
}

// The feed this build asks. A build with the tests takes the tests' feed from the
// environment, in place of the address on this machine that it names.
std::string update_endpoint() {
#ifdef LUMETRA_TEST_SEAMS
  if (auto feed = platform::get_env("LUMETRA_DESKTOP_TEST_FEED_URL"); feed && !feed->empty()) {
    return std::move(*feed);
  }
#endif
  return std::string(generated::k_update_endpoint);
}

} // namespace

UpdateSettings build_update_settings(std::filesystem::path program) {
  return UpdateSettings{update_endpoint(), std::string(generated::k_update_pubkey),
                        std::string(DESKTOP_VERSION), std::string(k_update_platform),
                        std::move(program)};
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdateSettings& settings,
                                                    std::stop_token stop) {
  const net::HttpResponse answer =
      LUMETRA_TRY(fetch(settings.endpoint, k_max_feed_bytes, std::move(stop)));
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

Status download_and_install(const UpdateSettings& settings, const UpdateOffer& offer,
                            const std::stop_token& stop) {
  const minisign::PublicKey key = LUMETRA_TRY(minisign::parse_public_key_base64(settings.pubkey));
  const std::string text = LUMETRA_TRY(
      with_context(base64::decode(offer.signature), "the update's signature is not Base64"));
  const minisign::Signature signature = LUMETRA_TRY(minisign::read_signature(text, key));
  LUMETRA_TRY(check_signed_comment(signature.trusted_comment, settings, offer));
  return install_from(settings, offer, signature, key, stop);
}

std::optional<UpdateReport> check_desktop_update(const UpdateSettings& settings,
                                                 const std::stop_token& stop) {
  if (settings.endpoint.empty()) {
    return UpdateReport{"desktop update check unavailable: no update endpoint is configured\n"};
  }
  if (auto key = minisign::parse_public_key_base64(settings.pubkey); !key) {
    return UpdateReport{
        fmt::format("desktop update check unavailable: {}\n", error_text(key.error()))};
  }
  auto offer = check_for_update(settings, stop);
  if (!offer) {
    return UpdateReport{
        fmt::format("desktop update check failed: {}\n", error_text(offer.error()))};
  }
  if (!*offer) {
    return std::nullopt;
  }
  const std::string version = (*offer)->version;
  if (auto installed = download_and_install(settings, **offer, stop); !installed) {
    if (installed.error().find<ProgramFolderUnwritable>() != nullptr) {
      return cannot_install(settings, version, installed.error());
    }
    return UpdateReport{fmt::format("desktop update {} failed to install: {}\n", version,
                                    error_text(installed.error()))};
  }
  return UpdateReport{
      fmt::format("desktop update {} installed; it starts with the next launch.\n", version)};
}

void remove_update_leftovers(const std::filesystem::path& program) {
  platform::remove_orphaned_temporaries(program, "tmp");
  platform::remove_orphaned_temp_dirs(k_staging_prefix);
}

UpdateTask::UpdateTask(UpdateSettings settings, std::function<void(const UpdateReport&)> report)
    : m_thread([settings = std::move(settings),
                report = std::move(report)](const std::stop_token& stop) {
        remove_update_leftovers(settings.program);
        const auto outcome = check_desktop_update(settings, stop);
        // A check ended by the program's quitting reports nothing.
        if (outcome && !stop.stop_requested()) {
          report(*outcome);
        }
      }) {}

UpdateTask::~UpdateTask() {
  stop();
}

void UpdateTask::stop() {
  m_thread.request_stop();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

} // namespace lumetra::desktop_lib
