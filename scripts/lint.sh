#!/usr/bin/env bash
# The habits, checked: the C and C++ sources as the formatter writes them,
# ESLint on the browser client and the controller page, then a build in which
# every compiler warning of our own targets is an error. Builds into the
# directory given (build-lint by default), with any extra CMake options after it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-lint}
shift || true
scripts/format.sh --check
node_modules/.bin/eslint client src-controller
# The libraries' headers, the WebRTC stack's among them, come in as system
# includes: their warnings are not ours and stay silent.
scripts/build.sh "$dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
