# Turns the files of the dashboard's page folder into one C++ source holding their table, so
# that the program carries the page and never reads it at run time. Run as a script at build
# time:
#   cmake -DINPUT_DIR=<folder> -DOUTPUT=<source.cpp> -P EmbedUiAssets.cmake
# The generated source defines `lumetra::dashboard::detail::ui_asset_table()` (declared in
# dashboard/ui_assets.hpp): one entry per file under INPUT_DIR, its path relative to the
# folder with forward slashes, sorted by path in ascending byte order, with the file's bytes
# and their SHA-256. Licence texts (files named LICENSE) travel beside the fonts in the source
# tree but are not part of the page, so they are left out.
foreach(var INPUT_DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedUiAssets.cmake needs -D${var}=...")
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE "${INPUT_DIR}" LIST_DIRECTORIES false "${INPUT_DIR}/*")
list(FILTER files EXCLUDE REGEX "(^|/)LICENSE$")
# STRING order compares bytes, the order in which the table is searched.
list(SORT files COMPARE STRING)

string(REPEAT "'[^']+'," 16 line_pattern)
set(arrays "")
set(entries "")
set(index 0)
foreach(relative ${files})
  set(path "${INPUT_DIR}/${relative}")
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(${line_pattern})" "\\1\n    " bytes "${bytes}")
  file(SHA256 "${path}" digest)
  string(APPEND arrays "constexpr char k_asset_${index}[${size} + 1] = {\n    ${bytes}'\\0'};\n")
  string(APPEND entries
    "    UiAsset{\"${relative}\", {k_asset_${index}, ${size}}, \"${digest}\", {}, {}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from the dashboard's page folder when the program is built; do not edit.
#include \"dashboard/ui_assets.hpp\"

namespace lumetra::dashboard::detail {

namespace {
${arrays}
constexpr UiAsset k_table[] = {
${entries}};
} // namespace

std::span<const UiAsset> ui_asset_table() { return k_table; }

} // namespace lumetra::dashboard::detail
")

# Rewritten only when it changes, so that an unchanged folder compiles nothing again.
set(temporary "${OUTPUT}.tmp")
file(WRITE "${temporary}" "${content}")
file(COPY_FILE "${temporary}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${temporary}")
