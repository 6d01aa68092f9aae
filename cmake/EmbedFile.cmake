# Turns a file into a C++ source that returns its bytes, so that the program carries the file
# and never reads it at run time. Run as a script at build time:
#   cmake -DINPUT=<file> -DOUTPUT=<source.cpp> -DINCLUDE=<header> -DNAMESPACE=<ns>
#         -DFUNCTION=<name> -P EmbedFile.cmake
# The generated source includes INCLUDE and defines
#   std::string_view NAMESPACE::FUNCTION()
# returning every byte of INPUT unchanged (NUL bytes and line ends included).
foreach(var INPUT OUTPUT INCLUDE NAMESPACE FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedFile.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen character literals a line, each a hexadecimal escape.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REPEAT "'[^']+'," 16 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n    " bytes "${bytes}")
get_filename_component(input_name "${INPUT}" NAME)

set(content "// Generated from ${input_name} when the program is built; do not edit.
#include \"${INCLUDE}\"

namespace ${NAMESPACE} {

namespace {
constexpr char k_bytes[${size} + 1] = {
    ${bytes}'\\0'};
} // namespace

std::string_view ${FUNCTION}() { return {k_bytes, ${size}}; }

} // namespace ${NAMESPACE}
")

# Rewritten only when it changes, so that an unchanged input compiles nothing again.
set(temporary "${OUTPUT}.tmp")
file(WRITE "${temporary}" "${content}")
file(COPY_FILE "${temporary}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${temporary}")
