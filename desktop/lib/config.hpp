#pragma once
// The configuration the desktop program is built from. Nothing is read at run time: every
// value, the page scripts and the default window icon are compiled in.

#include "authority.hpp"

#include "common/error.hpp"
#include "common/semver.hpp"

#include "desktop_generated/build_config.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace lumetra::desktop_lib {

inline constexpr std::string_view k_product_name = "Lumetra MCP";
inline constexpr std::string_view DESKTOP_VERSION = generated::k_version;
inline constexpr std::string_view k_window_title = "Lumetra MCP";
inline constexpr std::string_view k_main_window = "main";
inline constexpr std::string_view k_release_identifier = "dev.lumetra.mcp";
inline constexpr std::string_view k_local_test_identifier = "dev.lumetra.mcp.local";
inline constexpr std::string_view k_deep_link_scheme = "lumetra";
inline constexpr std::string_view k_sidecar = "binaries/lumetra-mcp";
inline constexpr std::string_view k_sidecar_program = "lumetra-mcp";
inline constexpr std::string_view k_install_mode = "passive";
// The program an update's signed comment must name.
inline constexpr std::string_view k_update_program = "desktop";
// Where the program looks for its platform's entry in the update feed.
inline constexpr std::string_view k_update_platform = "linux-x86_64";

struct PackageInfo {
  std::string_view name;
  semver::Version version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct AppSettings {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::vector<std::string_view> deep_link_schemes;
  std::vector<std::string_view> update_endpoints;
  std::string_view update_pubkey; // Base64 of the two-line minisign public key text
  std::string_view install_mode;
  std::vector<std::string_view> external_bin;
};

struct WindowIcon {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const unsigned char> rgba; // straight alpha, rows top to bottom
};

// A script installed into the page, by the name the page's script list shows.
struct PageScript {
  std::string_view name; // "core", "deep-link", ...
  std::string_view source;
};

struct AppContext {
  AppSettings settings;
  PackageInfo package;
  WindowIcon default_window_icon;
  std::shared_ptr<PageAuthority> authority;
  // In install order: the core page API (defines the global object), then deep link,
  // opener, shell and updater.
  std::vector<PageScript> page_scripts;
};

// `identifier` is the build's application identifier (the release one, or the local test one).
[[nodiscard]] AppContext app_context(std::string_view identifier);

// The application context is created on a thread of its own with this much stack.
inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8u * 1024 * 1024;

// Runs `body` on the context thread (`stack_bytes` of stack, a name that says it creates the
// generated application context) and waits for its end. Fails with "unable to create thread
// with <n>MiB stack" and the system's error when the thread cannot be created.
[[nodiscard]] Status on_context_thread(std::function<void()> body,
                                       std::size_t stack_bytes = CONTEXT_THREAD_STACK_BYTES);

// True for a local test build, which runs only with LUMETRA_LOCAL_SANDBOX set and not empty.
[[nodiscard]] bool is_local_test_build(std::string_view identifier);

} // namespace lumetra::desktop_lib
