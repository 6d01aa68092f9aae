// The native folder dialog behind POST /api/browse-folder. One dialog at a time: a second
// request while one is open is refused, so dialogs can hold at most one worker, and a dialog
// left open past the time limit is closed and answered with no folder.

#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "dashboard/handlers.hpp"
#include "platform/env.hpp"
#include "platform/path_search.hpp"
#include "platform/process.hpp"
#include "platform/std_stream.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace lumetra::dashboard {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The dialog programs, in the order they are tried, each with its fixed arguments.
struct DialogProgram {
  std::string_view name;
  std::array<std::string_view, 2> args;
};
constexpr std::array<DialogProgram, 3> k_dialogs{{
    {"zenity", {"--file-selection", "--directory"}},
    {"kdialog", {"--getexistingdirectory", ""}},
    {"yad", {"--file", "--directory"}},
}};

// Bytes of the dialog's answer that are kept; a folder path is far shorter.
constexpr std::size_t k_max_answer = 64 * 1024;
// How long a dialog that was asked to close may take before it is killed.
constexpr auto k_close_grace = 1s;

std::atomic<std::int64_t> g_time_limit_ms{k_picker_time_limit.count()};
std::mutex g_dialog; // held while a dialog is open

void print_notice(std::string_view line) {
  (void)platform::write_std_stream(platform::StdStream::Error,
                                   std::string("lumetra-mcp: ").append(line).append("\n"));
}

bool display_is_set() {
  const auto display = platform::get_env("DISPLAY");
  const auto wayland = platform::get_env("WAYLAND_DISPLAY");
  return (display && !display->empty()) || (wayland && !wayland->empty());
}

// The first dialog program on PATH with its argument list.
std::optional<platform::SpawnOptions> find_dialog() {
  for (const DialogProgram& dialog : k_dialogs) {
    auto program = platform::find_program(dialog.name);
    if (!program) {
      continue;
    }
    platform::SpawnOptions options{.program = std::move(*program),
                                   .environment = platform::current_environment(),
                                   .input = platform::ChildStream::null(),
                                   .output = platform::ChildStream::pipe(),
                                   .error = platform::ChildStream::null()};
    for (std::string_view arg : dialog.args) {
      if (!arg.empty()) {
        options.args.emplace_back(arg);
      }
    }
    return options;
  }
  return std::nullopt;
}

// Everything the child writes to its standard output, up to the cap; ends when the pipe
// closes (the dialog and its group are gone).
std::string drain(platform::File& output) {
  std::string answer;
  std::array<char, 4096> buffer{};
  while (true) {
    auto got = output.read_some(buffer);
    if (!got || *got == 0) {
      return answer;
    }
    const std::size_t room = k_max_answer - std::min(answer.size(), k_max_answer);
    answer.append(buffer.data(), std::min(*got, room));
  }
}

// Waits for the dialog up to `limit`; past it the dialog is asked to close, then killed.
// The exit status when it ended by itself in time.
std::optional<platform::ExitStatus> await_dialog(platform::Child& child,
                                                 std::chrono::milliseconds limit) {
  auto status = child.wait_exit(limit);
  if (status && *status) {
    return **status;
  }
  print_notice("the folder dialog was open too long and was closed");
  (void)child.request_stop();
  (void)child.wait_exit(k_close_grace);
  return std::nullopt;
}

} // namespace

void set_picker_time_limit(std::chrono::milliseconds limit) {
  g_time_limit_ms = limit.count();
}

Result<std::optional<std::string>> pick_folder(std::chrono::milliseconds limit) {
  if (!display_is_set()) {
    return fail("no display for the folder dialog");
  }
  std::optional<platform::SpawnOptions> options = find_dialog();
  if (!options) {
    return fail("no folder dialog found (install zenity, kdialog or yad)");
  }
  auto child = platform::Child::spawn(*options);
  if (!child) {
    return fail(child.error().context("failed to start the folder dialog"));
  }
  std::string answer;
  std::thread reader([&] { answer = drain(child->output()); });
  const std::optional<platform::ExitStatus> status = await_dialog(*child, limit);
  (void)child->finish(); // ends what is left of its group, which closes the pipe
  reader.join();
  if (!status || !status->success()) {
    return std::optional<std::string>();
  }
  std::string folder(strings::trim(utf8::decode_lossy(answer)));
  if (folder.empty()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(folder));
}

Answer browse_folder(const AppState& /*state*/, const Request& /*request*/) {
  const std::unique_lock dialog(g_dialog, std::try_to_lock);
  if (!dialog.owns_lock()) {
    return error_answer(409, "picker_busy",
                        "A folder dialog is already open. Choose a folder in it or close it "
                        "first.");
  }
  try {
    const auto folder = pick_folder(std::chrono::milliseconds(g_time_limit_ms.load()));
    if (!folder) {
      return error_answer(500, "picker_failed", folder.error().display());
    }
    return json_answer(json{{"path", *folder ? json(**folder) : json(nullptr)}});
  } catch (const std::exception&) {
    return internal_error("internal_error", "folder picker failed");
  } catch (...) {
    return internal_error("internal_error", "folder picker failed");
  }
}

} // namespace lumetra::dashboard
