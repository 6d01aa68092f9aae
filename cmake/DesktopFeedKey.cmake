# The public key that the desktop program's self-update accepts installers from: a minisign
# public key file (two lines: the untrusted comment naming the key id, then the Base64 key).
# Like the manifest trust anchor, it is fixed when the program is built.
#
# LUMETRA_DESKTOP_FEED_PUBLIC_KEY_FILE names the vendor's minisign public key file. When it is
# empty, configure generates a development key pair in the build tree (without a password);
# its secret half signs the feeds of tests. A build made with LUMETRA_REQUIRE_TRUST_KEY (the
# release preset) refuses to configure without the vendor's key.
#
# Sets LUMETRA_DESKTOP_FEED_PUBKEY (Base64 of the two-line key text, as the update settings
# hold it) and LUMETRA_DESKTOP_FEED_SECRET_KEY (the development secret key file, else empty).

set(LUMETRA_DESKTOP_FEED_PUBLIC_KEY_FILE "" CACHE FILEPATH
  "minisign public key file of the desktop program's update feed")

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

# The settings hold the key as two lines of 56 characters, each ended by a line feed (114
# bytes, so 152 Base64 characters without fill): an untrusted comment that names the key id
# in 16 uppercase hexadecimal digits, and the key line of the file. minisign's own comment is
# a character shorter and drops leading zeros of the id, so the comment is written anew from
# the key line's id (stored least significant byte first, shown most significant first).
file(STRINGS ${key_file} key_lines)
list(LENGTH key_lines key_line_count)
if(NOT key_line_count EQUAL 2)
  message(FATAL_ERROR "the desktop feed key ${key_file} is not a two-line minisign public key")
endif()
list(GET key_lines 1 key_line)
set(key_work ${PROJECT_BINARY_DIR}/trust/desktop_feed_key_line)
file(WRITE ${key_work}.b64 "${key_line}")
execute_process(COMMAND ${LUMETRA_OPENSSL_PROGRAM} base64 -d -A -in ${key_work}.b64
  -out ${key_work}.bin RESULT_VARIABLE status)
file(READ ${key_work}.bin key_hex HEX)
file(REMOVE ${key_work}.b64 ${key_work}.bin)
string(LENGTH "${key_line}" key_line_length)
string(LENGTH "${key_hex}" key_hex_length)
if(NOT status EQUAL 0 OR NOT key_line_length EQUAL 56 OR NOT key_hex_length EQUAL 84
   OR NOT key_hex MATCHES "^4564")
  message(FATAL_ERROR "the desktop feed key ${key_file} is not an Ed25519 minisign key")
endif()
set(key_id "")
foreach(offset RANGE 4 18 2)
  string(SUBSTRING "${key_hex}" ${offset} 2 id_byte)
  string(PREPEND key_id "${id_byte}")
endforeach()
string(TOUPPER "${key_id}" key_id)
set(key_text ${PROJECT_BINARY_DIR}/trust/desktop_feed_settings.pub)
file(WRITE ${key_text} "untrusted comment: Lumetra MCP feed key ${key_id}\n${key_line}\n")
execute_process(COMMAND ${LUMETRA_OPENSSL_PROGRAM} base64 -A -in ${key_text}
  OUTPUT_VARIABLE LUMETRA_DESKTOP_FEED_PUBKEY RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
string(LENGTH "${LUMETRA_DESKTOP_FEED_PUBKEY}" key_length)
if(NOT status EQUAL 0 OR NOT key_length EQUAL 152)
  message(FATAL_ERROR "cannot encode the desktop feed key ${key_file}")
endif()
