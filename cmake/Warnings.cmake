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
