// Framing and relaying the children's output.

#include "relay.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace lumetra::desktop_lib {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  m_buffer.append(bytes);
  std::vector<std::string> lines;
  while (true) {
    auto end = m_buffer.find('\n');
    if (end == std::string::npos) {
      end = m_buffer.find('\r');
    }
    if (end == std::string::npos) {
      return lines;
    }
    lines.push_back(m_buffer.substr(0, end + 1));
    m_buffer.erase(0, end + 1);
  }
}

std::optional<std::string> LineSplitter::finish() {
  if (m_buffer.empty()) {
    return std::nullopt;
  }
  std::string last = std::move(m_buffer);
  m_buffer.clear();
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

std::mutex& stream_mutex() {
  static std::mutex mutex;
  return mutex;
}

void write_line(std::FILE* stream, std::string_view line) {
  std::lock_guard lock(stream_mutex());
  if (std::fwrite(line.data(), 1, line.size(), stream) == line.size()) {
    std::fflush(stream);
  } else {
    std::clearerr(stream);
  }
}

} // namespace

void write_stdout_line(std::string_view line) {
  write_line(stdout, line);
}
void write_stderr_line(std::string_view line) {
  write_line(stderr, line);
}

LineSink standard_sink() {
  return LineSink{write_stdout_line, write_stderr_line};
}

} // namespace lumetra::desktop_lib
