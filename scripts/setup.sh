#!/usr/bin/env bash
# Installs what is missing of the Debian and npm packages that the build needs,
# and with --tests also what the tests need. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(
  cmake ninja-build g++ pkg-config python3
  libboost1.81-dev libtgowt-dev nlohmann-json3-dev libfmt-dev libexpected-dev uuid-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  cmark
  libgtest-dev libgmock-dev
  dpkg-dev
)
test_packages=(
  python3-aiortc python3-pil librsvg2-bin chromium firefox-esr xvfb xauth iproute2 nftables iptables libnetfilter-queue-dev strace
  clang-14 libclang-rt-14-dev clang-format-14
  libbenchmark-dev
  lintian desktop-file-utils appstream python3-debian dbus-daemon x11-utils xdotool
)

wanted=("${build_packages[@]}")
if [[ "${1:-}" == "--tests" ]]; then
  wanted+=("${test_packages[@]}")
fi
command -v node >/dev/null && command -v npm >/dev/null || wanted+=(nodejs npm)

scripts/install-missing-packages.sh "${wanted[@]}"

# npm ci only when the lock file changed since the last install.
lock_hash=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ "$(cat node_modules/.tessaly-lock-hash 2>/dev/null)" != "$lock_hash" ]]; then
  npm ci --no-audit --no-fund
  echo "$lock_hash" > node_modules/.tessaly-lock-hash
fi
