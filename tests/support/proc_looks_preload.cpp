// A library that tests load into the built program (LD_PRELOAD) to see which processes it
// looks at: each process whose /proc folder it opens, reads a link of or lists, named once on
// a line "pid <n>", and each opening of the kernel's pid ceiling, a line "pid_max", appended
// to the file that LUMETRA_TEST_PROC_LOOKS names as they happen (so that an exit without
// destructors loses nothing). Only calls that reach the C library through its public names are
// seen: those of the program and of the C++ library, not the C library's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>

namespace {

std::mutex g_mutex;
std::array<long, 1 << 16> g_seen{};
std::size_t g_count = 0;
int g_out = -2; // -2: not opened yet, -1: no file named

int out_file() {
  if (g_out == -2) {
    const char* name = std::getenv("LUMETRA_TEST_PROC_LOOKS");
    // The system call itself, so that this opening is not one of those counted.
    g_out = name == nullptr
                ? -1
                : static_cast<int>(::syscall(SYS_openat, AT_FDCWD, name,
                                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }
  return g_out;
}

void write_line(const char* line) {
  const int out = out_file();
  if (out >= 0) {
    (void)!::write(out, line, std::strlen(line));
  }
}

// Notes the process a path of /proc names ("/proc/<digits>" or below it).
void note(const char* path) {
  if (path == nullptr) {
    return;
  }
  if (std::strcmp(path, "/proc/sys/kernel/pid_max") == 0) {
    const std::scoped_lock lock(g_mutex);
    write_line("pid_max\n");
    return;
  }
  constexpr const char* k_proc = "/proc/";
  if (std::strncmp(path, k_proc, std::strlen(k_proc)) != 0) {
    return;
  }
  const char* digits = path + std::strlen(k_proc);
  long pid = 0;
  const char* at = digits;
  while (*at >= '0' && *at <= '9') {
    pid = pid * 10 + (*at - '0');
    ++at;
  }
  if (at == digits || (*at != '\0' && *at != '/')) {
    return;
  }
  const std::scoped_lock lock(g_mutex);
  for (std::size_t i = 0; i < g_count; ++i) {
    if (g_seen[i] == pid) {
      return;
    }
  }
  if (g_count < g_seen.size()) {
    g_seen[g_count++] = pid;
  }
  std::array<char, 32> line{};
  (void)std::snprintf(line.data(), line.size(), "pid %ld\n", pid);
  write_line(line.data());
}

template <class F> F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  note(path);
  static const auto next = real<int (*)(const char*, int, ...)>("open");
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  note(path);
  static const auto next = real<int (*)(const char*, int, ...)>("open64");
  return next(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  note(path);
  static const auto next = real<int (*)(int, const char*, int, ...)>("openat");
  return next(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  note(path);
  static const auto next = real<int (*)(int, const char*, int, ...)>("openat64");
  return next(dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
  note(path);
  static const auto next = real<FILE* (*)(const char*, const char*)>("fopen");
  return next(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  note(path);
  static const auto next = real<FILE* (*)(const char*, const char*)>("fopen64");
  return next(path, mode);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  note(path);
  static const auto next = real<ssize_t (*)(const char*, char*, size_t)>("readlink");
  return next(path, buffer, size);
}

DIR* opendir(const char* path) {
  note(path);
  static const auto next = real<DIR* (*)(const char*)>("opendir");
  return next(path);
}

int stat(const char* path, struct stat* facts) {
  note(path);
  static const auto next = real<int (*)(const char*, struct stat*)>("stat");
  return next(path, facts);
}

} // extern "C"
