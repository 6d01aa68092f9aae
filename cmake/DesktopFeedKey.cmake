# The public key that the desktop program's self-update accepts installers from: a minisign
# public key file (two lines: the untrusted comment naming the key id, then the Base64 key).
# Like the manifest trust anchor, it is fixed when the program is built.
#
# LUMETRA_DESKTOP_FEED_PUBLIC_KEY_FILE names the vendor's minisign public key file. When it is
# empty, configure generates a development key pair in the build tree (without a password);
# its secret half signs the feeds of tests. A build made with LUMETRA_REQUIRE_TRUST_KEY (the
# release preset) refuses to configure without the vendor's key.
#
# Sets LUMETRA_DESKTOP_FEED_PUBKEY (Base64 of the public key file, as the update settings hold
# it) and LUMETRA_DESKTOP_FEED_SECRET_KEY (the development secret key file, else empty).

set(LUMETRA_DESKTOP_FEED_PUBLIC_KEY_FILE "" CACHE FILEPATH
  "minisign public key file of the desktop program's update feed")
set(LUMETRA_DESKTOP_UPDATE_URL "https://downloads.lumetra.dev/installers/latest/latest.json"
  CACHE STRING "The desktop program's update feed")

set(LUMETRA_DESKTOP_FEED_SECRET_KEY "")
if(LUMETRA_DESKTOP_FEED_PUBLIC_KEY_FILE STREQUAL "")
  if(LUMETRA_REQUIRE_TRUST_KEY)
    message(FATAL_ERROR "this build needs the desktop update key: set "
      "LUMETRA_DESKTOP_FEED_PUBLIC_KEY_FILE to the minisign public key file")
  endif()
  find_program(LUMETRA_MINISIGN_PROGRAM minisign REQUIRED)
  set(feed_dir ${PROJECT_BINARY_DIR}/trust)
  file(MAKE_DIRECTORY ${feed_dir})
  set(feed_public ${feed_dir}/desktop_feed.pub)
  set(feed_secret ${feed_dir}/desktop_feed.key)
  if(NOT EXISTS ${feed_public} OR NOT EXISTS ${feed_secret})
    file(REMOVE ${feed_public} ${feed_secret})
    execute_process(COMMAND ${LUMETRA_MINISIGN_PROGRAM} -G -W -p ${feed_public} -s ${feed_secret}
      RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot generate the development desktop feed key: ${output}")
    endif()
    message(STATUS "Generated the development desktop feed key ${feed_public}")
  endif()
  set(key_file ${feed_public})
  set(LUMETRA_DESKTOP_FEED_SECRET_KEY ${feed_secret})
else()
  set(key_file ${LUMETRA_DESKTOP_FEED_PUBLIC_KEY_FILE})
  if(NOT EXISTS ${key_file})
    message(FATAL_ERROR "LUMETRA_DESKTOP_FEED_PUBLIC_KEY_FILE ${key_file} does not exist")
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${key_file})
execute_process(COMMAND ${LUMETRA_OPENSSL_PROGRAM} base64 -A -in ${key_file}
  OUTPUT_VARIABLE LUMETRA_DESKTOP_FEED_PUBKEY RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR LUMETRA_DESKTOP_FEED_PUBKEY STREQUAL "")
  message(FATAL_ERROR "cannot read the desktop feed key ${key_file}")
endif()
