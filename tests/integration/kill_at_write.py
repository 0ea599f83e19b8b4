"""A program killed by strace's fault injection at the moment it writes a file."""

# Each kill point: the system calls that reach the file's content, or that put
# a name in place.
KILL_POINTS = {
    "content": "write,pwrite64,writev,ftruncate",
    "name": "link,linkat,rename,renameat,renameat2",
}


def killed_at(calls, *paths):
    """A command prefix under which the program gets SIGKILL at its first call
    among `calls` on any of `paths` (absolute, as the program names them).
    strace matches a rename by its first path alone, so a test names the new
    file written beside the target as well as the target."""
    traced = [arg for path in paths for arg in ("-P", str(path))]
    return ["strace", "-f", "-qq", "-o", "/dev/null", *traced, "-e", f"trace={calls}", "-e", f"inject={calls}:signal=KILL"]
