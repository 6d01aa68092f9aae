#pragma once
// Limits the size of files this process may write, for as long as it lives; a write past
// the limit then fails with EFBIG instead of raising SIGXFSZ.

#include <signal.h>
#include <sys/resource.h>

namespace lumetra::test {

class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_saved);
    m_saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_saved;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_saved);
    ::signal(SIGXFSZ, m_saved_handler);
  }

private:
  rlimit m_saved{};
  sighandler_t m_saved_handler = SIG_DFL;
};

} // namespace lumetra::test
