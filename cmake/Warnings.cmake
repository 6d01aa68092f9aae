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
if(LUMETRA_SANITIZE_THREAD)
  if(LUMETRA_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot be combined in one build")
  endif()
  target_compile_options(lumetra_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(lumetra_options INTERFACE -fsanitize=thread)
endif()
if(LUMETRA_FUZZ)
  # Every library of the fuzz build carries libFuzzer's coverage and AddressSanitizer, so
  # the fuzzers see into the code they drive; only the fuzzers link libFuzzer's main.
  target_compile_options(lumetra_options INTERFACE -fsanitize=fuzzer-no-link,address
    -fno-omit-frame-pointer)
  target_link_options(lumetra_options INTERFACE -fsanitize=fuzzer-no-link,address)
  # libstdc++ 12 offers <expected> only when the compiler announces C++20 concepts in full.
  # Clang 16 to 18 implement what <expected> needs yet announce an older level, so the fuzz
  # build raises the announcement.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    target_compile_options(lumetra_options INTERFACE -Wno-macro-redefined
      -D__cpp_concepts=202002L)
  endif()
endif()
