#!/usr/bin/env bash
# Checks that each library links what it includes (scripts/check_links.py), the formatting of
# every C++ file (clang-format, the repository's .clang-format), and runs clang-tidy 16 (the
# checks of .clang-tidy, findings are errors) over the program's sources. Needs a configured
# build for its compile_commands.json.
#   scripts/lint.sh              the dev preset's build
#   PRESET=asan scripts/lint.sh
#   JOBS=2 scripts/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${PRESET:-dev}
jobs=${JOBS:-$(nproc)}
build=build/$preset

python3 scripts/check_links.py

mapfile -t cxx_files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.hpp.in')
format_log=$(mktemp "${TMPDIR:-/tmp}/lumetra-format.XXXXXX")
trap 'rm -f "$format_log"' EXIT
if ! clang-format --dry-run -Werror "${cxx_files[@]}" 2>"$format_log"; then
  head -n 40 "$format_log" >&2
  echo "lint: files differ from .clang-format; run: clang-format -i <file>" >&2
  exit 1
fi

if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json is missing; configure the $preset preset first" >&2
  exit 1
fi
# GCC's flags are in the compilation database: clang 16 spells C++23 as c++2b, and
# libstdc++ 12 offers <expected> only when the compiler announces C++20 concepts in full.
tidy_args=(-clang-tidy-binary clang-tidy-16 -p "$build" -j "$jobs" -quiet
  -extra-arg=-std=c++2b -extra-arg=-Wno-unknown-warning-option
  -extra-arg=-Wno-macro-redefined -extra-arg=-Wno-builtin-macro-redefined
  -extra-arg=-D__cpp_concepts=202002L)
log=$build/clang-tidy.log
if ! run-clang-tidy-16 "${tidy_args[@]}" "$PWD/(src|desktop)/.*\.cpp\$" >"$log" 2>&1; then
  grep -E -A3 '(warning|error):' "$log" | head -n 80 >&2
  echo "lint: clang-tidy found problems; the whole log is $log" >&2
  exit 1
fi
echo "lint: formatting and clang-tidy clean"
