/*
 * Keeps an error as a list of frames, outermost context first and root cause last. Wrapping adds a
 * frame at the front, so display reads from the general to the specific, and a system code stays
 * findable beneath later context.
 */
#include "common/error.hpp"

#include <cerrno>

namespace lumetra {

Error::Error(std::string message) {
  m_frames.push_back(Frame{std::move(message), {}, {}});
}

Error Error::os(std::error_code code) {
  Error error;
  error.m_frames.push_back(Frame{code.message(), code, {}});
  return error;
}

Error Error::from_errno(const char* context) {
  // errno is read before anything else, since building the message could change it.
  const int code = errno;
  return os(std::error_code(code, std::system_category())).context(context);
}

Error& Error::context(std::string message) & {
  m_frames.insert(m_frames.begin(), Frame{std::move(message), {}, {}});
  return *this;
}

Error Error::context(std::string message) && {
  // Inside this overload `*this` is an lvalue, so the call reaches the `&` overload and does not
  // recurse.
  context(std::move(message));
  return std::move(*this);
}

std::string Error::message() const {
  for (const Frame& frame : m_frames) {
    if (!frame.message.empty()) {
      return frame.message;
    }
  }
  return {};
}

std::string Error::display() const {
  std::string text;
  bool first = true;
  for (const Frame& frame : m_frames) {
    if (frame.message.empty()) {
      continue;
    }
    if (!first) {
      text += ": ";
    }
    text += frame.message;
    first = false;
  }
  return text;
}

std::error_code Error::os_error() const {
  for (const Frame& frame : m_frames) {
    // An error_code of value 0 tests false, so such a frame is passed over.
    if (frame.os) {
      return frame.os;
    }
  }
  return {};
}

} // namespace lumetra
