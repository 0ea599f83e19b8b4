#!/usr/bin/env bash
# Builds the Debian package build-package/tessaly-server_<version>_amd64.deb:
# the application alone, with Debian's build flags, put together by CPack from
# the install rules. Prints the package's path, and nothing else, on standard
# output.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
dir=build-package
# The package names whoever builds it as its maintainer, as Debian's own tools
# do: DEBFULLNAME and DEBEMAIL, else the git identity, else the user on this
# machine (enough for a package built for oneself; lintian wants a real address).
maintainer_name=${DEBFULLNAME:-$(git config user.name 2>/dev/null || true)}
maintainer_email=${DEBEMAIL:-$(git config user.email 2>/dev/null || true)}
maintainer_name=${maintainer_name:-$(id -un)}
maintainer_email=${maintainer_email:-$(id -un)@$(hostname --fqdn 2>/dev/null || hostname)}
# Debian's hardening and path-mapping flags; CMake takes no CPPFLAGS of its own.
# Build type None: these flags alone, as a Debian build would have them.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
# The prefix the package installs to, which the window's help link names.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DTESSALY_BUILD_TESTS=OFF \
  -DTESSALY_BUILD_BENCH=OFF -DTESSALY_SANITIZE=OFF -DTESSALY_PACKAGE_MAINTAINER="$maintainer_name <$maintainer_email>" \
  >/dev/null
ninja -C "$dir" >&2
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$PWD/$dir"/tessaly-server_*_amd64.deb
