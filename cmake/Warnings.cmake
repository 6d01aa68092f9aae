# Interface targets that every target of the project links: warnings and sanitizers.
add_library(lumetra_options INTERFACE)
target_compile_options(lumetra_options INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(lumetra_options INTERFACE -Wmisleading-indentation -Wduplicated-cond
    -Wlogical-op)
endif()
if(LUMETRA_WERROR)
  target_compile_options(lumetra_options INTERFACE -Werror)
endif()
if(LUMETRA_SANITIZE)
  target_compile_options(lumetra_options INTERFACE -fsanitize=address,undefined
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(lumetra_options INTERFACE -fsanitize=address,undefined)
endif()
if(LUMETRA_FUZZ)
  # Coverage feedback from every library, not only from the fuzz target's own file.
  target_compile_options(lumetra_options INTERFACE -fsanitize=fuzzer-no-link,address)
  target_link_options(lumetra_options INTERFACE -fsanitize=address)
endif()
# libstdc++ 12 declares std::expected only for a compiler that reports C++20 concepts in
# full; clang 16 to 18 implement what <expected> needs but report the older value.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  target_compile_options(lumetra_options INTERFACE -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
