#pragma once
// Writes to the standard output and error streams without the C library's buffers.
//
// A program may be started with a stream closed, full or connected to a pipe whose reader
// has gone; none of that may end it. The write reports the failure instead: it never throws
// and never raises SIGPIPE (the signal is held back for the write and any that it caused is
// discarded, so the process-wide handling that children inherit stays untouched).

#include "platform/terminal.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace lumetra::platform {

// Gives every standard stream that is closed at start a stand-in (the null device), so that
// no file the program opens later takes the stream's number and receives the lines meant for
// the stream. A stream so replaced stays closed to `write_std_stream`. Called once, first
// thing in `main`, before any file is opened or any thread started.
void reserve_std_streams() noexcept;

// Writes every byte of `bytes` to `stream` (Output or Error), continuing after partial and
// interrupted writes. An empty code on success, else the OS error of the failed write.
// `StdStream::Input`, and a stream that was closed at start, are refused with
// `std::errc::bad_file_descriptor`.
[[nodiscard]] std::error_code write_std_stream(StdStream stream, std::string_view bytes) noexcept;

// Points standard output and error, where each is a pipe that nothing reads any more (its
// reader, a log writer, has ended), at the file given for it, appended to (created when
// missing): what this process and the programs it starts from then on write goes there.
// True when a stream was replaced; a file that cannot be opened leaves its stream as it was.
[[nodiscard]] bool reopen_std_streams_without_reader(const std::filesystem::path& out,
                                                     const std::filesystem::path& err) noexcept;

} // namespace lumetra::platform
