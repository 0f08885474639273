#!/usr/bin/env python3
"""Sums test results from the files the test runners write themselves:
GoogleTest's XML (--gtest_output=xml:FOLDER/, one file a program), CTest's
JUnit file (--output-junit) and the scenario runner's (run_scenarios.py
--results), which share one form: a <testcase> a test, holding <failure>
(or <error>) when it failed and <skipped> when it was skipped.

    test_results.py [--words] PATH...

PATH is a file, or a folder whose *.xml files are read. Prints one line:
"<files read> <tests> <passed> <skipped> <failed> <unreadable>", or with
--words "<tests> tests, <passed> passed, <skipped> skipped, <failed>
failed" (and ", <unreadable> files unreadable" when there are some). A
file that cannot be read or parsed (a program that died while writing it)
(or a PATH that is missing) is named on standard error and counted as
unreadable; the line is printed
all the same, and the exit status is then 1.

Used by scripts/test-windows, scripts/test-windows-scenarios and
scripts/lib/steps.sh.
"""

import glob
import os
import sys
import xml.etree.ElementTree as ElementTree


class Counts:
    def __init__(self):
        self.files = self.tests = self.skipped = self.failed = self.unreadable = 0

    def add_file(self, path):
        try:
            root = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError) as error:
            self.unreadable += 1
            print("test_results.py: %s: %s" % (path, error), file=sys.stderr)
            return
        self.files += 1
        for case in root.iter("testcase"):
            self.tests += 1
            if case.find("failure") is not None or case.find("error") is not None:
                self.failed += 1
            elif case.find("skipped") is not None or case.get("result") == "skipped":
                self.skipped += 1

    @property
    def passed(self):
        return self.tests - self.skipped - self.failed

    def line(self, words):
        if not words:
            return "%d %d %d %d %d %d" % (self.files, self.tests, self.passed, self.skipped,
                                          self.failed, self.unreadable)
        text = "%d tests, %d passed, %d skipped, %d failed" % (
            self.tests, self.passed, self.skipped, self.failed)
        if self.unreadable:
            text += ", %d files unreadable" % self.unreadable
        return text


def files_in(paths):
    for path in paths:
        if os.path.isdir(path):
            yield from sorted(glob.glob(os.path.join(path, "*.xml")))
        else:
            yield path


def main(arguments):
    words = arguments[:1] == ["--words"]
    if words:
        arguments = arguments[1:]
    counts = Counts()
    for path in files_in(arguments):
        counts.add_file(path)
    print(counts.line(words))
    return 1 if counts.unreadable else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
