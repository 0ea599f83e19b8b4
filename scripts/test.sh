#!/usr/bin/env bash
# Sets up, checks the habits (formatting, ESLint, no compiler warning), builds and
# runs every test, then the Debian package's test; then the unit tests and the tests
# of a run under load again under ASan and UBSan, the unit tests under TSan
# (TESSALY_SKIP_SANITIZERS=1 leaves both out), and each fuzz target for a few
# seconds (TESSALY_SKIP_FUZZ=1 leaves that out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
# A formatting fault or an ESLint finding fails here before anything is built,
# and the build that the tests run from makes every warning an error.
# The options are given in full, whatever an earlier configure left in the cache.
# With the benchmarks: the brief soak among the tests needs the load generator.
scripts/lint.sh build -DTESSALY_BUILD_TESTS=ON -DTESSALY_BUILD_BENCH=ON -DTESSALY_SANITIZE=OFF
# A build without tests must fail here, not pass with nothing run.
(cd build && ctest --no-tests=error --output-on-failure --timeout 600 -j"$(nproc)")
# The Debian package as a user gets it: built, checked by lintian, installed,
# started as an ordinary user and purged again.
package=$(scripts/package.sh)
(cd tests/integration && TESSALY_PACKAGE="$package" ./in_private_network.sh \
  /usr/bin/python3 -m unittest -v desktop.test_installed_package)
if [[ "${TESSALY_SKIP_SANITIZERS:-}" != 1 ]]; then
  scripts/build.sh build-asan -DTESSALY_BUILD_TESTS=ON -DTESSALY_SANITIZE=ON
  (cd build-asan && ctest --no-tests=error --output-on-failure --timeout 600 -j"$(nproc)" -L 'unit|sanitized')
  # Only the unit tests: the stack's library is not instrumented for TSan.
  scripts/build.sh build-tsan -DTESSALY_BUILD_TESTS=ON -DTESSALY_SANITIZE_THREAD=ON
  (cd build-tsan && ctest --no-tests=error --output-on-failure --timeout 600 -j"$(nproc)" -L unit)
fi
if [[ "${TESSALY_SKIP_FUZZ:-}" != 1 ]]; then
  scripts/fuzz.sh
fi
