#pragma once
// The one error type of the program and the Result alias every fallible function returns.
//
// An Error is a chain of frames, outermost first. Each frame has a message (lower-case, no
// trailing period), and may hold an OS error code or a typed cause that callers find again
// with `find<T>()`. The display form joins every non-empty message with ": " (frames with an
// empty message, such as those added by `attach`, show nothing), so
//   Error::os(ec).context("failed to read runtime update state")
// reads "failed to read runtime update state: No such file or directory".
// Libraries build and return errors; only `main` prints them.

#include <any>
#include <cerrno>
#include <concepts>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace lumetra {

class Error {
public:
  struct Frame {
    std::string message; // empty for a silent frame that only carries a cause
    std::error_code os;  // set for a frame made from an OS error
    std::any cause;      // a typed cause, found again by Error::find
  };

  explicit Error(std::string message);

  // A frame whose message is the OS text of `code`.
  [[nodiscard]] static Error os(std::error_code code);
  // The OS error of the last call that set errno, under a context frame: the one way to make
  // an error from errno. errno is read first, before the context is built, since building a
  // message allocates and an allocation may change errno. So a context is a fixed text, or a
  // function that builds it, which runs after errno was read:
  //   Error::from_errno("cannot create a pipe")
  //   Error::from_errno([&] { return fmt::format("cannot open {}", path.string()); })
  // A ready string is refused at compile time: it would have been built before errno was read.
  [[nodiscard]] static Error from_errno(const char* context);
  template <std::invocable F> [[nodiscard]] static Error from_errno(F&& context) {
    const int code = errno;
    return os(std::error_code(code, std::system_category()))
        .context(std::string(std::invoke(std::forward<F>(context))));
  }

  // A frame that shows `display` and carries `cause` (a typed error such as LauncherTooOld).
  template <class T> [[nodiscard]] static Error typed(T cause, std::string display) {
    Error error{std::move(display)};
    error.m_frames.front().cause = std::move(cause);
    return error;
  }

  // Adds an outer frame with `message`. On a temporary it yields the error by value, so that
  // `const Error& e = Error("x").context("y");` does not dangle.
  Error& context(std::string message) &;
  [[nodiscard]] Error context(std::string message) &&;

  // Adds an outer frame that shows nothing and carries `cause` (such as a failure class).
  template <class T> Error& attach(T cause) & {
    m_frames.insert(m_frames.begin(), Frame{{}, {}, std::any(std::move(cause))});
    return *this;
  }
  template <class T> [[nodiscard]] Error attach(T cause) && {
    attach(std::move(cause));
    return std::move(*this);
  }

  // The outermost message that is shown.
  [[nodiscard]] std::string message() const;
  // Every shown message, outermost first, joined by ": ".
  [[nodiscard]] std::string display() const;
  // The first OS error code of the chain, or an empty code.
  [[nodiscard]] std::error_code os_error() const;

  // The outermost cause of type T in the chain, or null.
  template <class T> [[nodiscard]] const T* find() const {
    for (const Frame& frame : m_frames) {
      if (const T* found = std::any_cast<T>(&frame.cause)) {
        return found;
      }
    }
    return nullptr;
  }

  [[nodiscard]] const std::vector<Frame>& frames() const { return m_frames; }

private:
  Error() = default;
  std::vector<Frame> m_frames;
};

template <class T = void> using Result = std::expected<T, Error>;
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Adds `message` as an outer frame to a failed result; a success passes through.
template <class T> [[nodiscard]] Result<T> with_context(Result<T>&& result, std::string message) {
  if (!result) {
    result.error().context(std::move(message));
  }
  return std::move(result);
}

} // namespace lumetra

// Evaluates a Result expression; on failure returns its error from the enclosing function,
// otherwise yields its value. Uses a statement expression (GCC and Clang). The temporary's
// name is unique per use, so that nested uses do not shadow one another.
#define LUMETRA_TRY(...) LUMETRA_TRY_IMPL_(LUMETRA_TRY_NAME_(__COUNTER__), __VA_ARGS__)
#define LUMETRA_TRY_NAME_(counter) LUMETRA_TRY_CONCAT_(lumetra_try_result_, counter)
#define LUMETRA_TRY_CONCAT_(a, b) a##b
#define LUMETRA_TRY_IMPL_(name, ...)                                                               \
  ({                                                                                               \
    auto name = (__VA_ARGS__);                                                                     \
    if (!name) {                                                                                   \
      return std::unexpected<::lumetra::Error>(std::move(name).error());                           \
    }                                                                                              \
    std::move(name).value();                                                                       \
  })
