#!/usr/bin/python3
"""Writes dist/.DS_Store: a Finder folder-metadata file as a Mac leaves in a folder it has shown.

The format is Finder's "Bud1" buddy-allocated store: a header, an allocator
block (block addresses, the "DSDB" directory, free lists), the B-tree header
and one leaf node holding the folder's view-style record. Nothing reads the
file; it only has to be a well-formed one.

Run once and commit the output:  /usr/bin/python3 scripts/make-ds-store.py
With --check it writes nothing and fails when the committed file differs.
"""

import struct
import sys
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "dist" / ".DS_Store"

SPACE_LOG2 = 31  # the allocator manages 2^31 bytes; free lists exist for 2^0 .. 2^31
HEADER = (0x0000, 5)
ALLOCATOR = (0x1000, 11)
DSDB = (0x0040, 5)
LEAF = (0x0800, 11)
BLOCKS = [ALLOCATOR, DSDB, LEAF]  # block numbers 0, 1, 2
PAGE_SIZE = 0x1000


def free_lists(used: list[tuple[int, int]]) -> list[list[int]]:
    """The buddy blocks left free around the used ones, by size class."""
    lists: list[list[int]] = [[] for _ in range(SPACE_LOG2 + 1)]

    def split(offset: int, log2: int) -> None:
        if (offset, log2) in used:
            return
        end = offset + (1 << log2)
        if not any(offset <= o < end for o, _ in used):
            lists[log2].append(offset)
            return
        half = log2 - 1
        split(offset, half)
        split(offset + (1 << half), half)

    split(0, SPACE_LOG2)
    return lists


def record(name: str, code: bytes, kind: bytes, value: bytes) -> bytes:
    utf16 = name.encode("utf-16-be")
    return struct.pack(">I", len(utf16) // 2) + utf16 + code + kind + value


def allocator_block() -> bytes:
    addresses = [offset | log2 for offset, log2 in BLOCKS]
    data = struct.pack(">II", len(addresses), 0)
    data += struct.pack(">256I", *addresses, *([0] * (256 - len(addresses))))
    data += struct.pack(">I", 1) + struct.pack(">B", 4) + b"DSDB" + struct.pack(">I", 1)
    for offsets in free_lists([HEADER, *BLOCKS]):
        data += struct.pack(">I", len(offsets)) + b"".join(struct.pack(">I", o) for o in offsets)
    return data


def store() -> bytes:
    records = [record(".", b"vSrn", b"long", struct.pack(">I", 1))]
    blocks = {
        ALLOCATOR: allocator_block(),
        DSDB: struct.pack(">IIIII", 2, 0, len(records), 1, PAGE_SIZE),
        LEAF: struct.pack(">II", 0, len(records)) + b"".join(records),
    }
    size = max(offset + (1 << log2) for offset, log2 in blocks)
    space = bytearray(size)
    allocator_offset, allocator_log2 = ALLOCATOR
    space[0:32] = b"Bud1" + struct.pack(
        ">III16x", allocator_offset, 1 << allocator_log2, allocator_offset
    )
    for (offset, log2), data in blocks.items():
        assert len(data) <= 1 << log2
        space[offset : offset + len(data)] = data
    # Block offsets count from after this leading word.
    return struct.pack(">I", 1) + bytes(space)


def main() -> int:
    data = store()
    if sys.argv[1:] == ["--check"]:
        if OUT.is_file() and OUT.read_bytes() == data:
            return 0
        print(f"{OUT} is not what scripts/make-ds-store.py writes", file=sys.stderr)
        return 1
    OUT.write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
