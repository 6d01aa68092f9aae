// The application context.

#include "config.hpp"

#include "desktop_generated/default_window_icon.hpp"
#include "desktop_generated/page_scripts.hpp"

#include "platform/thread.hpp"

#include <fmt/format.h>

namespace lumetra::desktop_lib {

// Gathers compile-time constants and generated data into one AppContext, and adds two helpers: one
// runs a function on a thread with a chosen stack size, the other recognizes the local test
// identifier. Apart from the identifier and a new PageAuthority for each call, the context has the
// same content every time.
AppContext app_context(std::string_view identifier) {
  AppContext context;
  // AppSettings keeps views, so the text behind identifier must outlive the context.
  context.settings = AppSettings{k_product_name,
                                 DESKTOP_VERSION,
                                 identifier,
                                 {k_deep_link_scheme},
                                 {generated::k_update_endpoint},
                                 generated::k_update_pubkey,
                                 k_install_mode,
                                 {k_sidecar}};
  // The version is fixed by the build; a malformed one fails the configure step.
  context.package =
      PackageInfo{k_product_name, semver::parse(DESKTOP_VERSION).value_or(semver::Version{}),
                  "Lumetra", "Lumetra MCP desktop shell", "desktop"};
  // The icon is a view of the generated bytes, not a copy; 32 by 32 pixels at four bytes each need
  // 4096 of them.
  context.default_window_icon = WindowIcon{
      32, 32,
      std::span(reinterpret_cast<const unsigned char*>(generated::k_default_window_icon.data()),
                generated::k_default_window_icon.size())};
  context.authority = std::make_shared<PageAuthority>();
  context.page_scripts = {{"core", generated::k_script_core},
                          {"deep-link", generated::k_script_deep_link},
                          {"opener", generated::k_script_opener},
                          {"shell", generated::k_script_shell},
                          {"updater", generated::k_script_updater}};
  return context;
}

Status on_context_thread(std::function<void()> body, std::size_t stack_bytes) {
  // The division drops the remainder: the default 8388608 bytes read as 8MiB, and 1.5 MiB would
  // read as 1MiB.
  return with_context(
      platform::run_on_own_thread(stack_bytes, "gen-app-context", std::move(body)),
      fmt::format("unable to create thread with {}MiB stack", stack_bytes / (1024 * 1024)));
}

bool is_local_test_build(std::string_view identifier) {
  return identifier == k_local_test_identifier;
}

} // namespace lumetra::desktop_lib
