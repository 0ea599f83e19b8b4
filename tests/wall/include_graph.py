"""Fails when an include of the library or the desktop host points up its layers.

Between folders, every include must follow one of the declared edges below:
an include that points up fails even where it closes no circle. Between files,
where a source and its header count as one file, the includes must not go
round in a circle. Only quoted includes that name one of our own files count;
they are looked up beside the including file, under the library's root and
under the top of the tree, as the build does.

    python3 include_graph.py TOP_OF_THE_TREE
"""

import os
import re
import sys

ROOTS = ["server/src/lib", "app/src"]

LIB = "server/src/lib"
# The layers, each folder with the folders it may include from, lowest first.
ALLOWED = {
    f"{LIB}/base": set(),
    f"{LIB}/log": {f"{LIB}/base"},
    f"{LIB}/runtime": {f"{LIB}/base", f"{LIB}/log"},
    f"{LIB}/http": {f"{LIB}/base", f"{LIB}/log", f"{LIB}/runtime"},
    f"{LIB}/rtc": {f"{LIB}/base"},
    f"{LIB}/rtc/native": {f"{LIB}/base", f"{LIB}/log", f"{LIB}/rtc"},
    LIB: {f"{LIB}/base", f"{LIB}/log", f"{LIB}/runtime", f"{LIB}/http", f"{LIB}/rtc"},
    "app/src/server": {LIB, f"{LIB}/base", f"{LIB}/log", f"{LIB}/runtime", f"{LIB}/http"},
    "app/src/lib/shell": {"app/src/server", f"{LIB}/base", f"{LIB}/runtime"},
    "app/src/lib": {"app/src/lib/shell", "app/src/server", LIB, f"{LIB}/base", f"{LIB}/log", f"{LIB}/runtime"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(top):
    found = set()
    for root in ROOTS:
        for folder, _, names in os.walk(os.path.join(top, root)):
            found.update(os.path.relpath(os.path.join(folder, n), top) for n in names if n.endswith((".cpp", ".hpp")))
    return found


def included(top, files, path):
    with open(os.path.join(top, path), encoding="utf-8") as f:
        for name in INCLUDE.findall(f.read()):
            for base in (os.path.dirname(path), ROOTS[0], ""):
                candidate = os.path.normpath(os.path.join(base, name))
                if candidate in files:
                    yield candidate
                    break


def circles(edges):
    """The groups of nodes that reach each other, each sorted (Tarjan's algorithm)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return groups


def graphs(top):
    files = sources(top)
    by_file, by_folder = {}, {}
    for path in files:
        for target in included(top, files, path):
            unit, target_unit = os.path.splitext(path)[0], os.path.splitext(target)[0]
            if unit != target_unit:
                by_file.setdefault(unit, set()).add(target_unit)
            folder, target_folder = os.path.dirname(path), os.path.dirname(target)
            if folder != target_folder:
                by_folder.setdefault(folder, set()).add(target_folder)
    return by_folder, by_file


def main(top):
    by_folder, by_file = graphs(top)
    if not by_file:
        print(f"no includes found under {top}")
        return 1
    failed = 0
    for folder, targets in sorted(by_folder.items()):
        for target in sorted(targets - ALLOWED.get(folder, set())):
            print(f"{folder} includes from {target}, which its layer may not")
            failed = 1
    for group in circles(by_file):
        print(f"these files include each other, directly or through one another: {', '.join(group)}")
        failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
