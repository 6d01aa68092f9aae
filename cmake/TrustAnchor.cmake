# The trust anchor of the signed release manifest: the trusted key id and the pinned Ed25519
# public key, fixed when the program is built. Nothing at run time can change them.
#
# LUMETRA_TRUST_PUBLIC_KEY_FILE names a PEM file holding the Ed25519 public key (or a private
# key, whose public half is taken). When it is empty, configure generates a development key
# pair in the build tree; its private half stays there and signs the manifests of tests and
# tools. A build made with LUMETRA_REQUIRE_TRUST_KEY (the release preset) refuses to
# configure without an explicit key file.
#
# The key id is "ed25519-" followed by the first 16 hexadecimal digits of the SHA-256 of the
# key's DER SubjectPublicKeyInfo, the same as
#   openssl pkey -pubin -in key.pem -outform DER | sha256sum | cut -c1-16
# so the release pipeline can put the same id into the manifests it signs.
#
# Sets LUMETRA_TRUST_KEY_ID, LUMETRA_TRUST_PUBLIC_KEY_BASE64 and LUMETRA_TRUST_SIGNING_KEY
# (the private key file of a development build, else empty).

set(LUMETRA_TRUST_PUBLIC_KEY_FILE "" CACHE FILEPATH
  "PEM file with the Ed25519 public key that release manifests must be signed with")
option(LUMETRA_REQUIRE_TRUST_KEY "Refuse to configure without LUMETRA_TRUST_PUBLIC_KEY_FILE" OFF)

find_program(LUMETRA_OPENSSL_PROGRAM openssl REQUIRED)

set(trust_dir ${PROJECT_BINARY_DIR}/trust)
file(MAKE_DIRECTORY ${trust_dir})
set(LUMETRA_TRUST_SIGNING_KEY "")

if(LUMETRA_TRUST_PUBLIC_KEY_FILE STREQUAL "")
  if(LUMETRA_REQUIRE_TRUST_KEY)
    message(FATAL_ERROR "this build needs the release signing key: set "
      "LUMETRA_TRUST_PUBLIC_KEY_FILE to the PEM file of the Ed25519 public key")
  endif()
  set(key_source ${trust_dir}/development_signing_key.pem)
  if(NOT EXISTS ${key_source})
    execute_process(COMMAND ${LUMETRA_OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out ${key_source}
      RESULT_VARIABLE status ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot generate the development signing key: ${output}")
    endif()
    file(CHMOD ${key_source} PERMISSIONS OWNER_READ OWNER_WRITE)
    message(STATUS "Generated the development manifest signing key ${key_source}")
  endif()
  set(LUMETRA_TRUST_SIGNING_KEY ${key_source})
else()
  set(key_source ${LUMETRA_TRUST_PUBLIC_KEY_FILE})
  if(NOT EXISTS ${key_source})
    message(FATAL_ERROR "LUMETRA_TRUST_PUBLIC_KEY_FILE ${key_source} does not exist")
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${key_source})

# The public key as DER, from a public key file or else from a private one.
set(public_der ${trust_dir}/public_key.der)
execute_process(COMMAND ${LUMETRA_OPENSSL_PROGRAM} pkey -pubin -in ${key_source} -outform DER
  -out ${public_der} RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(NOT status EQUAL 0)
  execute_process(COMMAND ${LUMETRA_OPENSSL_PROGRAM} pkey -in ${key_source} -pubout -outform DER
    -out ${public_der} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${key_source} is not a PEM Ed25519 key: ${output}")
  endif()
endif()

# An Ed25519 SubjectPublicKeyInfo is a fixed 12-byte header and the 32 key bytes. The header is
# a whole number of Base64 groups, so the key's Base64 is the tail of the DER's Base64.
file(READ ${public_der} der_hex HEX)
string(LENGTH "${der_hex}" der_hex_length)
if(NOT der_hex_length EQUAL 88 OR NOT der_hex MATCHES "^302a300506032b6570032100")
  message(FATAL_ERROR "${key_source} does not hold an Ed25519 key")
endif()
execute_process(COMMAND ${LUMETRA_OPENSSL_PROGRAM} base64 -A -in ${public_der}
  OUTPUT_VARIABLE der_base64 RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
string(SUBSTRING "${der_base64}" 16 -1 LUMETRA_TRUST_PUBLIC_KEY_BASE64)
string(LENGTH "${LUMETRA_TRUST_PUBLIC_KEY_BASE64}" base64_length)
if(NOT status EQUAL 0 OR NOT der_base64 MATCHES "^MCowBQYDK2VwAyEA" OR NOT base64_length EQUAL 44)
  message(FATAL_ERROR "cannot encode the public key of ${key_source}")
endif()

file(SHA256 ${public_der} der_sha256)
string(SUBSTRING "${der_sha256}" 0 16 key_fingerprint)
set(LUMETRA_TRUST_KEY_ID "ed25519-${key_fingerprint}")
message(STATUS "Manifest trust anchor: ${LUMETRA_TRUST_KEY_ID}")
