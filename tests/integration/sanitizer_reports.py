"""What a sanitizer-built server run wrote about itself on standard error."""

import re

_START = re.compile(r"ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error: ")


def sanitizer_report(stderr):
    """The first sanitizer report in the text, cut to its first lines, or None."""
    match = _START.search(stderr)
    if not match:
        return None
    return "\n".join(stderr[match.start():].splitlines()[:40])
