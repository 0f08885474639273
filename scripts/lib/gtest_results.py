#!/usr/bin/env python3
"""Sums the GoogleTest XML results in a folder (one file a test program, as
--gtest_output=xml:FOLDER/ writes them) and prints one line:
"<programs> <tests> <passed> <skipped> <failed>".

Used by scripts/test-windows for its summary of the Windows test programs.
"""

import glob
import os
import sys
import xml.etree.ElementTree as ElementTree


def main():
    programs = tests = skipped = failed = 0
    for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.xml"))):
        programs += 1
        for case in ElementTree.parse(path).getroot().iter("testcase"):
            tests += 1
            if case.find("failure") is not None or case.find("error") is not None:
                failed += 1
            elif case.find("skipped") is not None or case.get("result") == "skipped":
                skipped += 1
    print(programs, tests, tests - skipped - failed, skipped, failed)


if __name__ == "__main__":
    main()
