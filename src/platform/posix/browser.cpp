#include "platform/browser.hpp"

#include "platform/path_search.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>

#include <mutex>
#include <vector>

namespace lumetra::platform {
namespace {

// How long the opener has to tell whether it found a browser; it answers within moments. One
// still running then runs the browser it started in the foreground (xdg-open does so when no
// desktop environment takes the request).
constexpr std::chrono::milliseconds k_opener_answer{3000};

// A Child kills its process group when it dies, and the browser an opener started may be in
// that group. So the handle of an opener that found a browser is kept for the rest of this
// process and never destroyed: whatever it started outlives us, and the system reaps it.
void let_run(Child child) {
  static std::mutex guard;
  static auto* kept = new std::vector<Child>(); // never destroyed, on purpose
  const std::lock_guard lock(guard);
  kept->push_back(std::move(child));
}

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
  let_run(std::move(child));
  return {};
}

} // namespace lumetra::platform
