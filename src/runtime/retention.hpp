#pragma once
// What the data folder keeps of earlier releases: the cached and placed copies of the versions
// that the update state names (active, previous, pending, last known good). After a commit
// every other version's copies go, so the folder does not grow with each release.

#include "runtime/update_state.hpp"

namespace lumetra::runtime {

// Removes the cached and placed copies (<data>/base/<version>/, <data>/runtime/<version>/) of
// every version that `state` does not name. A version is left as it is while its placement
// lock is held (a download or placement of it runs) or while a process runs its placed
// runtime. Never fails: what cannot be removed stays for the next commit.
void remove_unnamed_versions(const UpdateState& state);

} // namespace lumetra::runtime
