/*
 * Turns a program name into the path of the file to run, by trying the folders of the search path
 * in order and taking the first regular file that may be executed. A name with a slash skips the
 * search and comes back as given, unexamined. The search path is read anew on each call.
 */
#include "platform/path_search.hpp"

#include "common/strings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace lumetra::platform {
namespace {

// PATH as it is (an empty value stays empty), or the C library's default search path.
std::string search_path() {
  if (const char* value = std::getenv("PATH")) {
    return value;
  }
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) {
    return "/bin:/usr/bin";
  }
  // The size from confstr counts the closing null byte, which is cut off again after the fill.
  std::string path(size, '\0');
  (void)::confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);
  return path;
}

enum class Candidate { Missing, NotExecutable, Runnable };

Candidate examine(const std::filesystem::path& path) {
  // stat follows links, so a link to a regular file counts, while a folder or a dangling link is
  // Missing.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Candidate::Missing;
  }
  return ::access(path.c_str(), X_OK) == 0 ? Candidate::Runnable : Candidate::NotExecutable;
}

} // namespace

Result<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) {
    return fail("cannot find an empty program name");
  }
  if (name.find('/') != std::string_view::npos) {
    return std::filesystem::path(name);
  }
  // One file without execute permission turns this into EACCES for good, so the final error tells
  // a wrong mode from a missing program.
  int error = ENOENT;
  const std::string folders = search_path();
  for (const std::string_view folder : strings::split(folders, ':')) {
    // An empty entry names the working folder, as for the shell and execvp.
    const std::filesystem::path candidate =
        folder.empty() ? std::filesystem::path(name) : std::filesystem::path(folder) / name;
    switch (examine(candidate)) {
    case Candidate::Runnable:
      // The "./" keeps a slash in the result, so that execvp would take it as a path and not
      // search again.
      return folder.empty() ? std::filesystem::path(".") / name : candidate;
    case Candidate::NotExecutable:
      error = EACCES;
      break;
    case Candidate::Missing:
      break;
    }
  }
  return fail(Error::os(std::error_code(error, std::system_category()))
                  .context(fmt::format("cannot find {} on PATH", name)));
}

} // namespace lumetra::platform
