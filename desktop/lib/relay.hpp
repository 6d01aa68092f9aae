#pragma once
// Line framing of a child's output and the relay of its lines to our own streams.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::desktop_lib {

// The longest line that is relayed: a longer one is cut there, marked, and the rest of it
// dropped up to its end.
inline constexpr std::size_t k_max_line_bytes = 64 * 1024;
inline constexpr std::string_view k_cut_mark = " [… line cut at 65536 bytes]";
// What each of our two streams may hold queued before its oldest lines are dropped.
inline constexpr std::size_t k_max_queued_output_bytes = 1024 * 1024;

// Splits a byte stream into lines the way the children's output is read: in the buffered
// data not yet taken, a line ends at the first line feed, or, when it holds none, at the
// first carriage return; the line keeps the byte that ended it. Bytes left at the end of
// the stream form a last line without an ending. Line ends are looked for only in the bytes
// that came since the last look, and a line reaching `k_max_line_bytes` is cut (see there).
class LineSplitter {
public:
  [[nodiscard]] std::vector<std::string> feed(std::string_view bytes);
  [[nodiscard]] std::optional<std::string> finish();

private:
  std::string m_buffer;
  std::size_t m_searched = 0; // the bytes of m_buffer that hold no line end
  bool m_skipping = false;    // dropping the rest of a line that was cut
};

// A line's text: without its ending (a final LF with a CR right before it, or a final lone
// CR), invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string line_text(std::string_view line);

// One event of a child, in the order the child-process layer delivers them.
struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  std::string data; // the line, or the error text
  std::optional<int> code;
  std::optional<int> signal;
};

// "ChildExit { code: Some(0), signal: None }", the notation of the "start finished" line.
[[nodiscard]] std::string termination_record(const ChildEvent& event);
// How `subject`'s end reads for people: "<subject> ended with exit code 1", "<subject> was
// killed by signal 9", or "<subject> ended" when its status is not known.
[[nodiscard]] std::string end_text(std::string_view subject,
                                   const std::optional<ChildEvent>& termination);

// Our two streams; each call writes one whole line.
struct LineSink {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// The next event, or none when the stream is closed.
using NextEvent = std::function<std::optional<ChildEvent>()>;

// `[service] ` lines of the start child's stderr; its stdout is dropped; ends after the
// termination line.
void relay_service_output(const NextEvent& next, const LineSink& sink);
// `[dashboard] ` lines of the dashboard child, stdout to our stdout, stderr to our stderr;
// runs until the stream closes.
void relay_dashboard_output(const NextEvent& next, const LineSink& sink);

// Hands one whole line (with its line feed) to the writer of standard output or error (see
// `StreamWriter`): concurrent lines never interleave, and the caller never waits for the
// stream. A missing stream drops the line.
void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);
// Waits until both streams have written what they were given, or `deadline`; true when they
// have.
bool flush_standard_streams(std::chrono::steady_clock::time_point deadline);
[[nodiscard]] LineSink standard_sink();

} // namespace lumetra::desktop_lib
