/*
 * Checks what write_std_stream reports when real descriptors take or refuse its bytes: a large
 * text must arrive whole, while a broken pipe, a full device, a read-only descriptor or the input
 * stream must give an error code. Cases that need another destination swap descriptor 2 of the
 * test process through a scoped redirect. The swap affects the whole process, so the redirected
 * scope is kept to the single write under test.
 */
#include "platform/std_stream.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace lumetra::platform {
namespace {

// Points this process's standard error at `fd` for the lifetime of the object.
class RedirectedStderr {
public:
  // The duplicate is taken in the initializer, before dup2 replaces descriptor 2; afterwards the
  // old destination could not be found again. The flush sends text still buffered by stdio to that
  // old destination instead of into `fd`.
  explicit RedirectedStderr(int fd) : m_saved(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ::dup2(fd, STDERR_FILENO);
  }
  // A copy would restore and close the same saved descriptor a second time.
  RedirectedStderr(const RedirectedStderr&) = delete;
  RedirectedStderr& operator=(const RedirectedStderr&) = delete;
  ~RedirectedStderr() {
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
  }

private:
  int m_saved;
};

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(StdStream, WritesEveryByteOfALargeText) {
  char name[] = "/tmp/lumetra-std-stream-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  // 300 * 1024 is 307200 bytes, the offset that lseek must give for the end of the file.
  const std::string text(300 * 1024, 'x');
  {
    RedirectedStderr redirected(file);
    EXPECT_FALSE(write_std_stream(StdStream::Error, text));
  }
  EXPECT_EQ(::lseek(file, 0, SEEK_END), static_cast<off_t>(text.size()));
  ::close(file);
}

TEST(StdStream, ABrokenPipeIsAnErrorWithoutASignal) {
  // SIGPIPE at its default action would end this test process if it were raised.
  struct sigaction old_action {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &default_action, &old_action), 0);
  int fds[2];
  // Once the read end is closed, a write to the other end fails with EPIPE and normally raises
  // SIGPIPE.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::error_code written;
  {
    RedirectedStderr redirected(fds[1]);
    written = write_std_stream(StdStream::Error, "lost\n");
  }
  ::close(fds[1]);
  EXPECT_EQ(written, std::error_code(EPIPE, std::system_category()));
  // Neither trace may remain: a SIGPIPE left pending would strike as soon as it was unblocked, and
  // a blocked one would hide later broken pipes from the process.
  EXPECT_FALSE(sigpipe_pending());
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "SIGPIPE left blocked";
  ::sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(StdStream, AFullOrClosedStreamIsAnError) {
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  {
    RedirectedStderr redirected(full);
    EXPECT_EQ(write_std_stream(StdStream::Error, "x"), std::errc::no_space_on_device);
  }
  ::close(full);
  // The descriptor is open, but not for writing, which write(2) reports as EBADF.
  const int read_only = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  {
    RedirectedStderr redirected(read_only);
    EXPECT_EQ(write_std_stream(StdStream::Error, "x"), std::errc::bad_file_descriptor);
  }
  ::close(read_only);
  EXPECT_EQ(write_std_stream(StdStream::Input, "x"), std::errc::bad_file_descriptor);
  // An empty text is a success, shown by an error_code that converts to false.
  EXPECT_FALSE(write_std_stream(StdStream::Error, ""));
}

} // namespace
} // namespace lumetra::platform
