#!/bin/sh
# One command: builds what it needs, runs, prints the figures and the ratios.
exec /usr/bin/python3 "$(dirname "$0")/tools/busy_stack.py" "$@"
