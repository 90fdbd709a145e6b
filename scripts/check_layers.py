#!/usr/bin/env python3
"""Checks that the folders under saves/ include only the folders below them.

The saves stack, lowest first; a folder may include its own headers, any
lower saves folder, the layers under saves/ and the API client in cmd/kiv.
Prints each upward include and exits 1 when there is one.
"""
import pathlib
import re
import sys

STACK = ["locations", "archive", "record", "sync", "account"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"saves/([a-z_]+)/', re.M)

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
bad = []
for level, name in enumerate(STACK):
    for path in sorted((root / "saves" / name).rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target not in STACK or STACK.index(target) > level:
                bad.append(f"{path.relative_to(root)}: includes saves/{target}/")
for line in bad:
    print(line)
sys.exit(1 if bad else 0)
