# The vendor's addresses that the program asks: the runtime's release channel (the launcher's
# default distribution base) and the desktop program's update feed. Only the shipping build
# names them: the release preset sets LUMETRA_RELEASE_CHANNEL_URL and LUMETRA_DESKTOP_FEED_URL.
# Every other build leaves them empty and asks an address on this machine where nothing
# listens, so that no build or test of this tree reaches outside the machine; the tests name
# their own channel and feed.
#
# Sets LUMETRA_DEFAULT_BASE_URL and LUMETRA_DESKTOP_UPDATE_URL, the values compiled in.

set(LUMETRA_RELEASE_CHANNEL_URL "" CACHE STRING
  "The runtime's release channel built into the launcher (the shipping build's)")
set(LUMETRA_DESKTOP_FEED_URL "" CACHE STRING
  "The desktop program's update feed (the shipping build's)")

# Port 9 of the loopback address: no test takes a port below 20000, and connecting there is
# refused at once.
set(unreached_origin "http://127.0.0.1:9")

if(LUMETRA_RELEASE_CHANNEL_URL STREQUAL "")
  if(LUMETRA_REQUIRE_TRUST_KEY)
    message(FATAL_ERROR "the shipping build names the release channel: set "
      "LUMETRA_RELEASE_CHANNEL_URL")
  endif()
  set(LUMETRA_DEFAULT_BASE_URL "${unreached_origin}/lumetra-mcp")
else()
  set(LUMETRA_DEFAULT_BASE_URL "${LUMETRA_RELEASE_CHANNEL_URL}")
endif()

if(LUMETRA_DESKTOP_FEED_URL STREQUAL "")
  if(LUMETRA_REQUIRE_TRUST_KEY AND LUMETRA_DESKTOP)
    message(FATAL_ERROR "the shipping build names the desktop update feed: set "
      "LUMETRA_DESKTOP_FEED_URL")
  endif()
  set(LUMETRA_DESKTOP_UPDATE_URL "${unreached_origin}/installers/latest/latest.json")
else()
  set(LUMETRA_DESKTOP_UPDATE_URL "${LUMETRA_DESKTOP_FEED_URL}")
endif()
