#!/bin/sh
# One command: builds what it needs, runs, prints the breakdown.
exec /usr/bin/python3 "$(dirname "$0")/tools/profile.py" "$@"
