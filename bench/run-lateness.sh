#!/bin/sh
# One command: builds what it needs, runs, prints the figures.
exec /usr/bin/python3 "$(dirname "$0")/tools/lateness.py" "$@"
