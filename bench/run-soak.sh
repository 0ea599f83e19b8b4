#!/bin/sh
# One command: builds what it needs, runs 10,000 connect–probe–close cycles and
# a batch of clients that vanish against one server run, prints both curves
# and the verdict (exit status 1 when a check fails).
exec "$(dirname "$0")/../tests/integration/in_private_network.sh" /usr/bin/python3 "$(dirname "$0")/tools/soak.py" "$@"
