# Every dependency is a Debian package installed by scripts/bootstrap.sh.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(CURL 7.88 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Asio and Beast, header-only, for the dashboard's server.
find_package(Boost 1.74 REQUIRED CONFIG)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# libacl and libattr copy a user's file's ACL and extended attributes onto its replacement.
pkg_check_modules(ACL REQUIRED IMPORTED_TARGET libacl)
pkg_check_modules(ATTR REQUIRED IMPORTED_TARGET libattr)
# toml++ and yaml-cpp only check that an edited editor file still reads as it did.
find_package(tomlplusplus 3 REQUIRED)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp>=0.7)
if(LUMETRA_TESTS)
  find_package(GTest REQUIRED)
endif()
if(LUMETRA_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Adds a static library made of every .cpp in the calling folder (platform code is added
# by its own folder; a main.cpp belongs to an executable). A folder without sources yet
# gives an interface library, so the layering holds from the first day.
# Usage: lumetra_library(NAME DEPS...)
function(lumetra_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} ${scope} lumetra_options ${ARGN})
endfunction()
