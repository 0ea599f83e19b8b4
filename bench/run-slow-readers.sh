#!/bin/sh
# One command: builds what it needs, runs in a network namespace of its own
# (nothing reaches the machine's network), prints the kernel's TCP figures.
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/tests/integration/in_private_network.sh" /usr/bin/python3 "$root/bench/tools/slow_readers.py" "$@"
