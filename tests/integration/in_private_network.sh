#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so
# that nothing a server run sends (its start-up broadcast among it) leaves it.
set -e
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
