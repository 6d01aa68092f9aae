#include "platform/browser.hpp"

#include "platform/path_search.hpp"
#include "platform/process.hpp"

namespace lumetra::platform {

Status open_in_browser(const std::string& url) {
  const std::filesystem::path opener = LUMETRA_TRY(find_program("xdg-open"));
  const SpawnOptions options{
      .program = opener,
      .args = {url},
      .environment = current_environment(),
      .input = ChildStream::null(),
      .output = ChildStream::null(),
      .error = ChildStream::null(),
  };
  (void)LUMETRA_TRY(spawn_detached(options));
  return {};
}

} // namespace lumetra::platform
