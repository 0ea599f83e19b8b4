#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (ASan + UBSan) into build-fuzz/
# and runs each target named (default: all) for the given number of seconds
# (default 5, the CI smoke run), starting from its seeds in tests/fuzz/corpus/<name>/
# after replaying the inputs in tests/fuzz/regressions/<name>/, with the
# dictionary tests/fuzz/<name>.dict where there is one.
#   scripts/fuzz.sh [SECONDS [NAME...]]     e.g. scripts/fuzz.sh 600 probe stun
# TESSALY_FUZZ_JOBS sets how many targets run at once (default: all cores but
# three). Findings land in build-fuzz/findings/<name>/; the script fails when
# there is any.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
shift || true
dir=build-fuzz
jobs=${TESSALY_FUZZ_JOBS:-$(( $(nproc) > 4 ? $(nproc) - 3 : 1 ))}

CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DTESSALY_BUILD_FUZZ=ON -DTESSALY_BUILD_TESTS=OFF >/dev/null
ninja -C "$dir" fuzz_targets

run_target() {
  local name=$1
  local work="$dir/corpus/$name" findings="$dir/findings/$name"
  mkdir -p "$work" "$findings"
  # Inputs that once broke a target are replayed first; they are kept apart
  # from the seeds so that their size does not slow the fuzzing down.
  local regressions="tests/fuzz/regressions/$name"
  if [[ -d "$regressions" ]] && ! "$dir/tests/fuzz/fuzz_$name" "$regressions"/* >"$dir/fuzz_$name.log" 2>&1; then
    echo "fuzz_$name: a kept regression input fails again, see $dir/fuzz_$name.log"
    return 1
  fi
  local dict=()
  [[ -f "tests/fuzz/$name.dict" ]] && dict=(-dict="tests/fuzz/$name.dict")
  # New inputs go to the work corpus; the seeds in the tree stay as they are.
  if "$dir/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "tests/fuzz/corpus/$name" \
      >"$dir/fuzz_$name.log" 2>&1; then
    echo "fuzz_$name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz_$name.log" | grep -o '[0-9]*$') runs, no findings"
  else
    echo "fuzz_$name: FINDING, see $dir/fuzz_$name.log and $findings/"
    return 1
  fi
}

failed=0
running=0
names=("$@")
if ((${#names[@]} == 0)); then
  for source in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    names+=("${name#fuzz_}")
  done
fi
for name in "${names[@]}"; do
  run_target "$name" &
  if (( ++running >= jobs )); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while (( running > 0 )); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
