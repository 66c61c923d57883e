#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from the repository's .clang-format, listing each
# place. Usage: check_format.sh SOURCE_DIR CLANG_FORMAT
set -euo pipefail
root=$1
clang_format=$2
if [ -z "$clang_format" ] || [ ! -x "$clang_format" ]; then
  echo "check_format: clang-format was not found (scripts/setup installs clang-format 14)" >&2
  exit 1
fi
version=$("$clang_format" --version)
if ! [[ $version =~ version\ 14\. ]]; then
  echo "check_format: the style is clang-format 14's; found: $version" >&2
  exit 1
fi
cd "$root"
files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do files+=("$f"); done < <(git ls-files -z -- '*.cpp' '*.hpp' '*.c' '*.h')
else
  # A source tree without git (an unpacked archive): the same kinds of files, build folders aside.
  while IFS= read -r -d '' f; do files+=("$f"); done < <(find . \( -name 'build*' -o -name node_modules -o -name .git \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) -print0)
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "check_format: no C or C++ file found under $root" >&2
  exit 1
fi
"$clang_format" --style=file --dry-run -Werror "${files[@]}"
echo "check_format: ${#files[@]} files follow .clang-format"
