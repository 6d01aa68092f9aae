#pragma once
// The desktop program's self-update: once per start, the feed is asked for a newer version;
// a newer program file is downloaded (size-capped), verified against the pinned minisign key
// and key id and against its signed trusted comment ("desktop <version> <platform>", which
// must name the offered version and this platform), and put in place of the program file
// atomically, so that it starts with the next launch. A failed check leaves the program file
// untouched.
//
// Feed document: {"version": "4.8.0", "notes": ..., "pub_date": ...,
//   "platforms": {"linux-x86_64": {"url": ..., "signature": <Base64 of a .minisig text>}}}
// or "url" and "signature" at the top level for every platform. A 204 answer means no update.

#include "common/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace lumetra::desktop_lib {

struct UpdateSettings {
  std::string endpoint;
  std::string pubkey;            // Base64 of the minisign public key file
  std::string current_version;   // this program's version
  std::string platform;          // "linux-x86_64"
  std::filesystem::path program; // the file that a verified update replaces
  std::uint64_t max_download_bytes = 512ull * 1024 * 1024;
};

// The settings of this build, for the running program file.
[[nodiscard]] UpdateSettings build_update_settings(std::filesystem::path program);

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;
};

// What a check and install reports: its one line for standard error (with its line feed), and,
// for an update that the program's folder cannot take, what the window says of it.
struct UpdateReport {
  std::string line;
  std::optional<std::string> notice;
  bool operator==(const UpdateReport&) const = default;
};

// The typed cause of an install that failed because the program's folder cannot take the new
// build; the install finds that out before it downloads anything.
struct ProgramFolderUnwritable {};

// Runs the whole check and install; its report, or none. A stop requested on `stop` ends the
// transfers within about a second and the install between two pieces of the copy; the update
// is then not put in place.
[[nodiscard]] std::optional<UpdateReport> check_desktop_update(const UpdateSettings& settings,
                                                               const std::stop_token& stop = {});

// The parts, for tests and the task above. The unnamed temporary beside the program is made
// first (a folder that cannot take it fails with `ProgramFolderUnwritable` before any
// download); the download is streamed into a private folder of this process (memory stays
// flat whatever its size), read back once into the temporary while it is verified, and renamed
// over the program only when the signature holds; the folder and the temporary go in every
// case.
[[nodiscard]] Result<std::optional<UpdateOffer>> check_for_update(const UpdateSettings& settings,
                                                                  std::stop_token stop = {});
[[nodiscard]] Status download_and_install(const UpdateSettings& settings, const UpdateOffer& offer,
                                          const std::stop_token& stop = {});

// Removes what the install of a process that is gone left: its staged folder and, where the
// file system has no unnamed files, its temporary beside the program.
void remove_update_leftovers(const std::filesystem::path& program);

// The once-per-start check and install on a thread of its own: it first removes what an
// ended process left, then reports its outcome, if any, through `report` (on that thread). The
// end of the task (`stop`, or its destruction) cancels a running check or install and waits
// for it, so that nothing of it stays behind when the program quits.
class UpdateTask {
public:
  UpdateTask(UpdateSettings settings, std::function<void(const UpdateReport&)> report);
  ~UpdateTask();
  UpdateTask(const UpdateTask&) = delete;
  UpdateTask& operator=(const UpdateTask&) = delete;
  void stop();

private:
  std::jthread m_thread;
};

} // namespace lumetra::desktop_lib
