#!/usr/bin/env bash
# Installs the benchmark tools that are missing: the peers we are measured
# against (nginx, coturn), the HTTP load tool and Google Benchmark. The
# product's own set-up never installs these.
set -euo pipefail

wanted=(wrk nginx-light coturn hyperfine libbenchmark-dev)

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # The packaged services must not start on their own: each benchmark starts
  # its peer on a loopback port of its choosing.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod +x "$policy"
    created_policy=1
  fi
  apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
  ((created_policy)) && rm -f "$policy"
  exit "${status:-0}"
fi
