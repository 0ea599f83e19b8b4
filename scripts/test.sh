#!/usr/bin/env bash
# Sets up, builds and runs every test; then the unit tests again under ASan and UBSan,
# and each fuzz target for a few seconds (TESSALY_SKIP_FUZZ=1 leaves that out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
# With the benchmarks: the brief soak among the tests needs the load generator.
scripts/build.sh build -DTESSALY_BUILD_BENCH=ON
(cd build && ctest --output-on-failure --timeout 600 -j"$(nproc)")
if [[ "${TESSALY_SKIP_SANITIZERS:-}" != 1 ]]; then
  scripts/build.sh build-asan -DTESSALY_SANITIZE=ON
  (cd build-asan && ctest --output-on-failure --timeout 600 -j"$(nproc)" -L unit)
fi
if [[ "${TESSALY_SKIP_FUZZ:-}" != 1 ]]; then
  scripts/fuzz.sh
fi
