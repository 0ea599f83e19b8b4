#!/bin/sh
# One command: builds what it needs, runs in a network namespace of its own
# (nothing reaches the machine's network), prints the figures and the ratios.
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/tests/integration/in_private_network.sh" /usr/bin/python3 "$root/bench/tools/static_files.py" "$@"
