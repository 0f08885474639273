"""What every part of the benchmark shares: its constants and goals, output,
one timed command, and medians."""

import os
import statistics
import subprocess
import sys
import threading
import time


TIME = "/usr/bin/time"
TIME_FORMAT = "%e %U %S %M"
SUCCESS_LINE = "Installed CPP files successfully"
COPIED_PREFIX = "\tCopied file "
# Creating files soon after a large delete is slow on this file system.
SETTLE_SECONDS = 60
# Processor time: at most this much over the atomic floor and over the
# resolve floor measured in the same run, and over cp -r.
GOAL_FLOOR = {"small": 1.05, "headers": 1.05, "sdk": 1.05}
GOAL_RESOLVE = {"sdk": 1.05, "small": 1.05, "headers": 1.05, "folders": 1.05}
GOAL_CP = {"sdk": 1.0, "small": 1.0, "headers": 1.0, "folders": 1.0}
GOAL_PEAK_KIB = 4 * 1024
GOAL_PEAK_SAME_KIB = 256
GOAL_LINEAR = 1.15
GOAL_CALLS_PER_FILE = 9.0
GOAL_DEPTH_RATIO = 1.2
# The descriptors the deepest copy gets in the depth part.
DEPTH_DESCRIPTORS = 64
# The floor walker's ways of writing a file; the atomic floor of a round is
# the cheaper of named and anonymous. The resolve floor writes as anonymous
# does but looks every path up again, as the installer must: what it costs
# at least.
RESOLVE_METHOD = "resolve"
FLOOR_METHODS = ("inplace", "named", "anonymous", RESOLVE_METHOD)
ATOMIC_METHODS = ("named", "anonymous")
TIMED_TREES = ("sdk", "small", "headers", "folders")
PARTS = TIMED_TREES + ("linear", "syscalls", "depth")


def say(text=""):
    print(text, flush=True)


def ensure_package(package, find):
    """What `find()` finds (a tool's path), installing the Debian package
    `package` first when it finds nothing: with apt-get as root, else the
    benchmark ends saying what to install."""
    found = find()
    if found:
        return found
    if os.geteuid() != 0:
        sys.exit("bench: install the `%s` package" % package)
    say("bench: installing the `%s` package" % package)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "-qq", package], check=True, env=env)
    found = find()
    if not found:
        sys.exit("bench: the `%s` package did not bring what is needed" % package)
    return found


class Measure:
    """One timed run: /usr/bin/time's four figures, and the same process's
    wall time and processor time at microsecond resolution (time's own
    figures have 10 ms steps, too coarse for a 0.3 s copy)."""

    def __init__(self, time_wall, time_user, time_sys, peak_kib, wall, user,
                 system, status):
        self.time_wall = time_wall
        self.time_user = time_user
        self.time_sys = time_sys
        self.peak_kib = peak_kib
        self.wall = wall
        self.user = user
        self.system = system
        self.status = status

    @property
    def cpu(self):
        return self.user + self.system


def timed(command, time_file, cwd=None, env=None, stdin=None, stdout=None,
          limit=1800):
    """Runs `command` under /usr/bin/time and waits for it. Returns the
    figures and what the command wrote to standard error."""
    full = [TIME, "-f", TIME_FORMAT, "-o", time_file] + command
    error_file = time_file + ".err"
    with open(error_file, "w") as stderr:
        started = time.perf_counter()
        process = subprocess.Popen(full, cwd=cwd, env=env, stdin=stdin,
                                   stdout=stdout, stderr=stderr)
        timer = threading.Timer(limit, process.kill)
        timer.start()
        try:
            # wait4 gives the rusage of time(1) and the command it reaped.
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            timer.cancel()
        wall = time.perf_counter() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    with open(error_file, errors="replace") as source:
        errors = source.read()
    with open(time_file) as source:
        lines = source.read().strip().splitlines()
    figures = lines[-1].split() if lines else []
    if len(figures) != 4:
        raise RuntimeError("no figures from %s for %s: %r %s" %
                           (TIME, command, lines, errors))
    return Measure(float(figures[0]), float(figures[1]), float(figures[2]),
                   int(figures[3]), wall, usage.ru_utime, usage.ru_stime,
                   process.returncode), errors


def median(values):
    return statistics.median(values)


def kib(value):
    return "{:,}".format(int(round(value)))
