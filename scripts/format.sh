#!/usr/bin/env bash
# Formats our C and C++ sources in place with clang-format 14 and the
# project's .clang-format. With --check it changes nothing and fails, naming
# each file that the formatter would change.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=clang-format-14
check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

# Tracked files and new ones not yet added; the generated sources live in the
# build directories, which git ignores.
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- server app tests bench |
  grep -E '\.(c|cpp|h|hpp)$' | while read -r f; do [[ -f $f ]] && echo "$f"; done)

if ! $check; then
  "$clang_format" -i -- "${files[@]}"
  exit 0
fi
unformatted=()
for f in "${files[@]}"; do
  "$clang_format" -- "$f" | cmp -s - "$f" || unformatted+=("$f")
done
if ((${#unformatted[@]})); then
  printf 'Not formatted (run scripts/format.sh):\n' >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
