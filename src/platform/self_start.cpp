/*
 * Starts the running program again, detached, with its output going to log files. The program
 * path, the log folder and both logs are settled in that order, and the first failure returns
 * before any process is spawned. The log limit then picks a direct start or one through a log
 * writer.
 */
#include "platform/self_start.hpp"

#include "platform/folders.hpp"
#include "platform/fs.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace lumetra::platform {
namespace {

// The OS error alone, without the message of the step that met it.
Error os_error_alone(Error error) {
  if (const std::error_code code = error.os_error()) {
    return Error::os(code);
  }
  // Without an OS code the whole error is kept, so the reason is not lost.
  return error;
}

Status open_log(const std::filesystem::path& file, LogOpenFailure failure) {
  // As the one reader refuses such files: a FIFO would hold the start (and its writer) until a
  // reader came.
  if (const auto facts = examine_file(file); facts && *facts && !(*facts)->regular) {
    // This message names the file whichever LogOpenFailure was asked for.
    return fail(fmt::format("failed to open {}: it is not a regular file", file.string()));
  }
  // A missing or unexaminable file gets past the check above, so this open creates it or reports
  // why not. The handle is not passed on: the spawn gets only the path.
  auto opened = File::open(file, OpenMode::ReadWriteCreate);
  if (opened) {
    return {};
  }
  if (failure == LogOpenFailure::OsErrorAlone) {
    return fail(os_error_alone(std::move(opened.error())));
  }
  return fail(std::move(opened.error()).context(fmt::format("failed to open {}", file.string())));
}

} // namespace

Result<DetachedProcess> spawn_self_detached(const SelfStart& start) {
  const std::filesystem::path program =
      LUMETRA_TRY(with_context(executable_path(), "failed to resolve launcher executable path"));
  LUMETRA_TRY(platform::create_directories(start.log_dir));
  const std::filesystem::path out_log = start.log_dir / start.out_log;
  const std::filesystem::path err_log = start.log_dir / start.err_log;
  LUMETRA_TRY(open_log(out_log, start.log_open_failure));
  LUMETRA_TRY(open_log(err_log, start.log_open_failure));
  const SpawnOptions options{
      .program = program,
      .args = start.args,
      .environment = current_environment(),
      .input = ChildStream::null(),
      .output = ChildStream::append_to(out_log),
      .error = ChildStream::append_to(err_log),
  };
  if (start.log_limit > 0) {
    return with_context(spawn_detached_with_log_bound(options, start.log_limit),
                        start.spawn_failure);
  }
  const Pid pid = LUMETRA_TRY(with_context(spawn_detached(options), start.spawn_failure));
  // `log_writer` stays 0, since no writer runs on this path.
  return DetachedProcess{.pid = pid};
}

} // namespace lumetra::platform
