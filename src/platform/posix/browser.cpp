#include "platform/browser.hpp"

#include "platform/path_search.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace lumetra::platform {
namespace {

// How long the opener has to tell whether it found a browser; it answers within moments. One
// still running then runs the browser it started in the foreground (xdg-open does so when no
// desktop environment takes the request).
constexpr std::chrono::milliseconds k_opener_answer{3000};

} // namespace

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
  Child child = LUMETRA_TRY(Child::spawn(options));
  const std::optional<ExitStatus> status = LUMETRA_TRY(child.wait_exit(k_opener_answer));
  if (status && !status->success()) {
    return fail(fmt::format("{} found no browser ({})", opener.string(), status->describe()));
  }
  // A Child kills its process group when it dies, and the browser the opener started may be
  // in that group, so the handle lets the opener go: whatever it started outlives us.
  child.release();
  return {};
}

} // namespace lumetra::platform
