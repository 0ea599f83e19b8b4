#!/usr/bin/env bash
# Sets up, builds and starts the desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DTESSALY_BUILD_TESTS=OFF
exec build/app/tessaly-server "$@"
