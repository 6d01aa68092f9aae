// The extended attributes and the POSIX ACL of a file, copied onto the TempFile that replaces
// it, through libattr and libacl.

#include "platform/fs.hpp"
#include "platform/temp_file.hpp"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace lumetra::platform {
namespace {

// What a copy of libattr or libacl reported: the attribute it was at and the OS error of the
// first failure.
struct CopyFailure {
  std::string attribute; // the attribute last offered for copying
  std::optional<std::string> failed;
  int code = 0;
};

// The libraries' error context, and where its reports go. Standard layout, with the context
// first, so the context the libraries hand back is this.
struct Recorder {
  error_context context;
  CopyFailure* failure;
};

// Called by the libraries for each failure, with errno still that of the failed call.
// NOLINTNEXTLINE(cert-dcl50-cpp): the libraries' callback is a C variadic function
void record_failure(error_context* context, const char* /*format*/, ...) {
  const int code = errno;
  CopyFailure& failure = *reinterpret_cast<Recorder*>(context)->failure;
  if (!failure.failed) {
    failure.failed = failure.attribute;
    failure.code = code;
  }
}

// Which attributes attr_copy_fd copies: its own choice (the ACL is left to perm_copy_fd),
// remembering the name so that a failure can name it.
int offer_attribute(const char* name, error_context* context) {
  reinterpret_cast<Recorder*>(context)->failure->attribute = name;
  return attr_copy_check_permissions(name, context);
}

Error failure_of(const CopyFailure& failure, const std::string& what) {
  return Error::os(std::error_code(failure.code != 0 ? failure.code : EIO, std::system_category()))
      .context(what);
}

// The failure of attr_copy_fd, naming the attribute it failed at when it tells which (a
// file system that takes none fails after trying them all).
Error attribute_failure(const CopyFailure& failure) {
  const std::string name = failure.failed.value_or(failure.attribute);
  if (name.empty() || failure.code == ENOTSUP) {
    return failure_of(failure, "its extended attributes cannot be kept");
  }
  return failure_of(failure, fmt::format("its extended attribute {} cannot be kept", name));
}

} // namespace

Status TempFile::copy_extended_attributes(const std::filesystem::path& original) {
  File source = LUMETRA_TRY(File::open(original, OpenMode::Read));
  const std::string name = original.string();
  CopyFailure failure;
  Recorder recorder{{record_failure, nullptr, nullptr}, &failure};
  if (attr_copy_fd(name.c_str(), source.native_handle(), name.c_str(), m_file.native_handle(),
                   offer_attribute, &recorder.context) != 0) {
    return fail(attribute_failure(failure));
  }
  failure = CopyFailure{};
  if (perm_copy_fd(name.c_str(), source.native_handle(), name.c_str(), m_file.native_handle(),
                   &recorder.context) != 0) {
    return fail(failure_of(failure, "its access control list cannot be kept"));
  }
  return {};
}

} // namespace lumetra::platform
