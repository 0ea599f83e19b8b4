#!/usr/bin/env bash
# Builds the Debian package build-package/tessaly-server_<version>_amd64.deb:
# the application alone, with Debian's build flags, put together by CPack from
# the install rules. Prints the package's path, and nothing else, on standard
# output.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
dir=build-package
# Debian's hardening and path-mapping flags; CMake takes no CPPFLAGS of its own.
# Build type None: these flags alone, as a Debian build would have them.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
# The prefix the package installs to, which the window's help link names.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DTESSALY_BUILD_TESTS=OFF \
  -DTESSALY_BUILD_BENCH=OFF -DTESSALY_SANITIZE=OFF >/dev/null
ninja -C "$dir" >&2
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$PWD/$dir"/tessaly-server_*_amd64.deb
