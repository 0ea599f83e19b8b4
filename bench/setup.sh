#!/usr/bin/env bash
# Installs the benchmark tools that are missing: the peers we are measured
# against (nginx, coturn, irtt), the HTTP load tool, Google Benchmark and perf. The
# product's own set-up never installs these.
set -euo pipefail

wanted=(wrk nginx-light coturn hyperfine libbenchmark-dev irtt linux-perf tcpdump)

# The packaged services must not start on their own: each benchmark starts
# its peer on a loopback port of its choosing.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod +x "$policy"
  trap 'rm -f "$policy"' EXIT
fi
"$(dirname "$0")/../scripts/install-missing-packages.sh" "${wanted[@]}"
