#!/usr/bin/env python3
"""The POSIX layer's steps keep their order: a file of one step includes
the headers of its own step, of the steps below it and of what lies beside
the way, never a header of a step above it.

The steps and their files are read from the layer's README.md, the map a
reader follows, so the map and the code are held to each other: a file
the map places in a step must exist, and its includes must go down.
Exits 0 when the order holds, 1 with one line per include that goes up.
"""

import pathlib
import re
import sys

LAYER = pathlib.Path(__file__).resolve().parents[2] / "src/platform/posix"
INCLUDE = re.compile(r'^#include "platform/posix/([a-z_]+\.h)"', re.M)


def steps_from_map(readme):
    """{file name: index of its step, 0 the top}, in the map's order."""
    order = []
    step_of = {}
    in_table = False
    for line in readme.splitlines():
        if line.startswith("| step |"):
            in_table = True
            continue
        if in_table and not line.startswith("|"):
            break
        if not in_table or line.startswith("|---"):
            continue
        name = line.split("|")[1].strip()
        if name not in order:
            order.append(name)
        files_cell = line.rstrip().rstrip("|").rsplit("|", 1)[1]
        for file in re.findall(r"`([a-z_]+\.(?:h|cc))`", files_cell):
            step_of[file] = order.index(name)
    return order, step_of


def main():
    order, step_of = steps_from_map((LAYER / "README.md").read_text())
    if len(order) < 2:
        print("the map of steps in README.md was not found")
        return 1
    wrong = []
    for file, step in sorted(step_of.items()):
        path = LAYER / file
        if not path.exists():
            wrong.append(f"{file}: in the map, not in the layer")
            continue
        for header in INCLUDE.findall(path.read_text()):
            above = step_of.get(header)
            if above is not None and above < step:
                wrong.append(f"{file} ({order[step]}) includes {header} "
                             f"({order[above]}), a step above it")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
