#pragma once
// The readers of the manifest's three documents, for release_manifest.cpp only: call them
// on bytes whose signature has verified, never before.

#include "common/error.hpp"
#include "runtime/release_manifest.hpp"

#include <string_view>

namespace lumetra::runtime::release_manifest {

// One `ReleaseManifest` object with white space around it and nothing else. Unknown members
// are ignored at every level; a member that occurs twice in any object is refused, also
// where it would be ignored. The error is the reader's message ("missing field `latest` at
// line 3 column 1").
[[nodiscard]] Result<ReleaseManifest> read_release_manifest(std::string_view bytes);

} // namespace lumetra::runtime::release_manifest
