#!/usr/bin/env python3
"""Fails when a source file's #include runs back up the layers.

The control panel's folders form layers, each of which may include only itself and the
layers below it: common/ <- settings/ <- core/ <- storage/ <- mediamtx/ <- app/. The
stand-in media server is a program of its own and may include only common/ and standin/.
Usage: check_include_layers.py <source root>
"""

import re
import sys
from pathlib import Path

LAYERS = ["common", "settings", "core", "storage", "mediamtx", "app"]
STANDIN = "standin"
ALLOWED = {layer: set(LAYERS[: index + 1]) for index, layer in enumerate(LAYERS)}
ALLOWED[STANDIN] = {"common", STANDIN}
PROJECT_FOLDERS = set(ALLOWED) | {"tests", "bench", "ui", "resources"}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".c"}


def includes_of(path):
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            yield number, match.group(1)


def violations(root):
    checked = 0
    for folder, allowed in ALLOWED.items():
        files = [p for p in sorted((root / folder).rglob("*")) if p.suffix in SOURCE_SUFFIXES]
        if not files:
            yield f"{folder}/: no sources found; is {root} the source root?"
        for path in files:
            for number, target in includes_of(path):
                top = target.split("/", 1)[0]
                # System and library headers name no folder of ours.
                if "/" not in target or top not in PROJECT_FOLDERS:
                    continue
                checked += 1
                if top not in allowed:
                    yield (f"{path.relative_to(root)}:{number}: includes {target}, but {folder}/ "
                           f"may include only {', '.join(sorted(allowed))}")
    if checked == 0:
        yield "no includes of the project's own folders found"


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = list(violations(Path(sys.argv[1])))
    for line in found:
        print(line)
    if found:
        return 1
    print("every include runs down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
