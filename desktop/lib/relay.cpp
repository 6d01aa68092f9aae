// Framing and relaying the children's output.

#include "relay.hpp"

#include "stream_writer.hpp"

#include "common/utf8.hpp"
#include "platform/std_stream.hpp"

#include <fmt/format.h>

namespace lumetra::desktop_lib {

namespace {

// Where the line in `buffer` ends (the index of its ending byte), searching only from `from`:
// the bytes before it hold no line end.
std::size_t line_end(const std::string& buffer, std::size_t from) {
  // A line feed wins even over an earlier carriage return: "10%\r20%\n" is one line when it
  // arrives in one piece.
  const auto end = buffer.find('\n', from);
  return end != std::string::npos ? end : buffer.find('\r', from);
}

} // namespace

// Keeps an unfinished line in m_buffer between calls, so one call may return no line or several. A
// CR LF pair split between two calls gives two lines: one ended by the CR, then one holding only
// the LF.
std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  if (m_skipping) {
    // The rest of a line that was cut: dropped up to its end.
    const std::string_view rest(bytes);
    auto end = rest.find('\n');
    if (end == std::string_view::npos) {
      end = rest.find('\r');
    }
    if (end == std::string_view::npos) {
      return lines;
    }
    m_skipping = false;
    bytes.remove_prefix(end + 1);
  }
  m_buffer.append(bytes);
  while (true) {
    const auto end = line_end(m_buffer, m_searched);
    if (end == std::string::npos) {
      break;
    }
    // `end` counts the bytes before the ending: a line of 65536 passes whole, one of 65537 is cut
    // and loses its ending byte.
    lines.push_back(end <= k_max_line_bytes
                        ? m_buffer.substr(0, end + 1)
                        : m_buffer.substr(0, k_max_line_bytes) + std::string(k_cut_mark));
    m_buffer.erase(0, end + 1);
    // What follows the line just taken may hold more endings, so the search starts over at the
    // front.
    m_searched = 0;
  }
  // The next call looks only at new bytes, which keeps a long line arriving in small pieces from
  // being scanned again each time.
  m_searched = m_buffer.size();
  // An unfinished line is cut as soon as it passes the limit, without waiting for its end, so the
  // buffer kept between calls stays bounded.
  if (m_buffer.size() > k_max_line_bytes) {
    m_buffer.resize(k_max_line_bytes);
    lines.push_back(std::move(m_buffer) + std::string(k_cut_mark));
    // The content of a moved-from string is unspecified, so it is cleared before it is used again.
    m_buffer.clear();
    m_searched = 0;
    m_skipping = true;
  }
  return lines;
}

// After a cut m_buffer is empty, so a dropped remainder gives no last line even if its end never
// came.
std::optional<std::string> LineSplitter::finish() {
  if (m_buffer.empty()) {
    return std::nullopt;
  }
  std::string last = std::move(m_buffer);
  m_buffer.clear();
  m_searched = 0;
  return last;
}

std::string line_text(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
  } else if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return utf8::decode_lossy(line);
}

std::string termination_record(const ChildEvent& event) {
  const auto show = [](const std::optional<int>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
  };
  return fmt::format("ChildExit {{ code: {}, signal: {} }}", show(event.code), show(event.signal));
}

std::string end_text(std::string_view subject, const std::optional<ChildEvent>& termination) {
  if (!termination || (!termination->code && !termination->signal)) {
    return fmt::format("{} ended", subject);
  }
  // A signal takes precedence when a code is set as well.
  if (termination->signal) {
    return fmt::format("{} was killed by signal {}", subject, *termination->signal);
  }
  return fmt::format("{} ended with exit code {}", subject, *termination->code);
}

// Returns at the termination event and leaves later events unread; also returns, without a closing
// line, if the stream closes first.
void relay_service_output(const NextEvent& next, const LineSink& sink) {
  while (auto event = next()) {
    switch (event->kind) {
    case ChildEvent::Kind::Stderr:
      sink.err(fmt::format("[service] {}\n", line_text(event->data)));
      break;
    case ChildEvent::Kind::Terminated:
      sink.err(fmt::format("[service] start finished: {}\n", termination_record(*event)));
      return;
    case ChildEvent::Kind::Stdout:
    case ChildEvent::Kind::Error:
      break;
    }
  }
}

// Termination and error events are passed over without ending the loop.
void relay_dashboard_output(const NextEvent& next, const LineSink& sink) {
  while (auto event = next()) {
    if (event->kind == ChildEvent::Kind::Stderr) {
      sink.err(fmt::format("[dashboard] {}\n", line_text(event->data)));
    } else if (event->kind == ChildEvent::Kind::Stdout) {
      sink.out(fmt::format("[dashboard] {}\n", line_text(event->data)));
    }
  }
}

namespace {

StreamWriter& stream_writer(platform::StdStream stream) {
  const auto writer = [](platform::StdStream which) {
    // A line that the stream does not take is dropped: nothing waits for it.
    return [which](std::string_view line) { (void)platform::write_std_stream(which, line); };
  };
  // Both writers are created on the first call for either stream and then shared by all callers,
  // each with its own queue limit.
  static StreamWriter out(writer(platform::StdStream::Output), k_max_queued_output_bytes);
  static StreamWriter err(writer(platform::StdStream::Error), k_max_queued_output_bytes);
  return stream == platform::StdStream::Output ? out : err;
}

} // namespace

void write_stdout_line(std::string_view line) {
  stream_writer(platform::StdStream::Output).push(std::string(line));
}
void write_stderr_line(std::string_view line) {
  stream_writer(platform::StdStream::Error).push(std::string(line));
}

bool flush_standard_streams(std::chrono::steady_clock::time_point deadline) {
  // Both drains run before the results are combined, so an unfinished standard output does not
  // keep standard error from its turn. The deadline is a point in time, so the two waits do not
  // add up.
  const bool out = stream_writer(platform::StdStream::Output).drain(deadline);
  const bool err = stream_writer(platform::StdStream::Error).drain(deadline);
  return out && err;
}

LineSink standard_sink() {
  return LineSink{write_stdout_line, write_stderr_line};
}

} // namespace lumetra::desktop_lib
