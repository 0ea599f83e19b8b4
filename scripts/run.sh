#!/usr/bin/env bash
# Sets up, builds and starts the desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# A folder of its own: the test build's options stay as scripts/test.sh sets them.
scripts/build.sh build-app -DTESSALY_BUILD_TESTS=OFF
exec build-app/app/tessaly-server "$@"
