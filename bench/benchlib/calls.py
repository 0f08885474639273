"""System calls counted with strace: per copied file (the syscalls part) and
per folder at two depths (the depth part)."""

import os
import resource
import shutil
import subprocess

from benchlib.common import (
    DEPTH_DESCRIPTORS, FLOOR_METHODS, GOAL_CALLS_PER_FILE, GOAL_DEPTH_RATIO,
    RESOLVE_METHOD, ensure_package, say)
from benchlib.programs import check_output, copied_lines, same_tree


def ensure_strace():
    return ensure_package("strace", lambda: shutil.which("strace"))


def call_counts(summary_file):
    """{call: count} and the total from a `strace -c` summary."""
    counts = {}
    total = 0
    with open(summary_file) as source:
        for line in source:
            fields = line.split()
            if len(fields) < 5 or not fields[3].isdigit():
                continue
            if fields[-1] == "total":
                total = int(fields[3])
            else:
                counts[fields[-1]] = int(fields[3])
    return counts, total


def strace_counts(strace, summary, command):
    """Runs `command` under `strace -c -f`, its output thrown away; returns
    call_counts() of the summary it writes to the file `summary`."""
    result = subprocess.run([strace, "-c", "-f", "-o", summary] + command,
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError("%s under strace: exit status %d: %s" % (
            command[0], result.returncode, result.stderr.decode()[:300]))
    return call_counts(summary)


def ours_counts(strace, ours, name, product, include, files):
    """call_counts() of one of our copies under `strace -c -f`, after
    checking its output; `files` without the library the installer adds."""
    summary = os.path.join(ours.space.logs, name + ".strace")
    _, output = ours.traced(name, product, include,
                            [strace, "-c", "-f", "-o", summary])
    problems = check_output(ours, output, 0, files + (1 if ours.whole else 0))
    if problems:
        raise RuntimeError("our traced copy %s is wrong: %s" %
                           (name, ", ".join(problems)))
    return call_counts(summary)


def cp_counts(strace, cp, name, include):
    return strace_counts(strace, os.path.join(cp.space.logs, name + ".strace"),
                         ["cp", "-r", include,
                          os.path.join(cp.space.cp_root, name)])


def floor_counts(strace, floor, name, method, include):
    return strace_counts(
        strace, os.path.join(floor.space.logs, name + ".strace"),
        floor.command(method, include, floor.space.floor_destination(name)))


def run_syscalls(options, ours, cp, floor, tree):
    """System calls per copied file on 2,000 files in 40 folders: ours, cp
    -r's and the floor walker's."""
    strace = ensure_strace()
    product, info = tree
    include = os.path.join(product, "CPP", "Include")
    files = info["files"]
    ours_files = files + (1 if ours.whole else 0)
    say()
    say("system calls: %s files in %s folders" % (
        "{:,}".format(files), "{:,}".format(info["folders"])))
    rows = [(ours.label, ours_files,
             ours_counts(strace, ours, "calls-ours", product, include, files)),
            ("cp -r", files, cp_counts(strace, cp, "calls-cp", include))]
    if floor:
        for method in FLOOR_METHODS:
            rows.append(("floor " + method, files, floor_counts(
                strace, floor, "calls-floor-" + method, method, include)))
    say("  %-20s %12s %12s" % ("", "calls", "per file"))
    for label, count, (_, total) in rows:
        say("  %-20s %12s %12.2f" % (label, "{:,}".format(total),
                                     total / count))
    # Ours, cp -r, and the floors nearest to what the installer does.
    shown = rows[:2] + [row for row in rows[2:] if row[0] in (
        "floor anonymous", "floor " + RESOLVE_METHOD)]
    say("  per file, by call (%s):" % " | ".join(r[0] for r in shown))
    every = set().union(*(counts for _, _, (counts, _) in shown))
    for call in sorted(every, key=lambda c: -max(
            counts.get(c, 0) / count for _, count, (counts, _) in shown)):
        figures = [counts.get(call, 0) / count
                   for _, count, (counts, _) in shown]
        if max(figures) >= 0.01:
            say("    %-18s %s" % (call, " | ".join("%8.2f" % f
                                                   for f in figures)))
    per_file = rows[0][2][1] / ours_files
    say("  goal: at most %.0f calls per copied file (ours %.2f)" % (
        GOAL_CALLS_PER_FILE, per_file))
    return {"per_file": per_file, "cp_per_file": rows[1][2][1] / files}


def empty_product(space, like):
    """A product like `like` whose include folder is empty: what copying
    costs before the first folder."""
    product = os.path.join(space.products, "empty")
    if not os.path.isdir(product):
        os.makedirs(os.path.join(product, "CPP", "Include"))
        shutil.copytree(os.path.join(like, "CPP", "Lib VS2010"),
                        os.path.join(product, "CPP", "Lib VS2010"))
    return product


def chain_folders(info):
    return info["depth"] * info["chains"]


def depth_counts(strace, ours, cp, name, product, files):
    """Ours and cp -r's call_counts() for the product's include folder."""
    include = os.path.join(product, "CPP", "Include")
    return (ours_counts(strace, ours, name + "-ours", product, include, files),
            cp_counts(strace, cp, name + "-cp", include))


def net_per_folder(counts, base, folders):
    """{call: calls per folder} and the total, the empty copy's taken off."""
    calls, total = counts
    base_calls, base_total = base
    per_call = {call: (calls.get(call, 0) - base_calls.get(call, 0)) / folders
                for call in set(calls) | set(base_calls)}
    return per_call, (total - base_total) / folders


def limit_descriptors():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (DEPTH_DESCRIPTORS, hard))


def run_limited(ours, product, files):
    """Our copy of the deepest tree with DEPTH_DESCRIPTORS descriptors:
    (succeeded, what happened)."""
    include = os.path.join(product, "CPP", "Include")
    result, destination, output = ours.launch(
        "depth400-nofile%d" % DEPTH_DESCRIPTORS, product, include,
        preexec_fn=limit_descriptors)
    problems = check_output(ours, output, result.returncode,
                            files + (1 if ours.whole else 0))
    with open(output, errors="replace") as source:
        copied = copied_lines(source.read()) - (1 if ours.whole else 0)
    if not problems:
        difference = same_tree(include, destination)
        if difference:
            problems.append("the copy differs from the source: " + difference)
    if problems:
        error = result.stderr.decode(errors="replace").strip()
        return False, "failed: %s; %d of %d files copied%s (output in %s)" % (
            ", ".join(problems), max(copied, 0), files,
            "; stderr: " + error[:300] if error else "", output)
    return True, "copied (exit status 0, %d of %d files, the same tree)" % (
        copied, files)


def run_depth(ours, cp, trees):
    """System calls per folder at depth 40 and at depth 400 (400 folders of
    one file in both trees), ours beside cp -r's, and the deepest copy with
    few descriptors."""
    strace = ensure_strace()
    shallow, deep = trees["depth40"], trees["depth400"]
    folders = chain_folders(shallow[1])
    if chain_folders(deep[1]) != folders:
        raise RuntimeError("the depth trees differ in folders")
    say()
    say("depth: %d folders of one file each, as %d chains %d deep and %d "
        "chain %d deep" % (folders, shallow[1]["chains"], shallow[1]["depth"],
                           deep[1]["chains"], deep[1]["depth"]))
    base = depth_counts(strace, ours, cp, "depth0",
                        empty_product(ours.space, shallow[0]), 0)
    say("  calls of copying an empty include folder, taken off below: ours "
        "%s, cp -r %s" % ("{:,}".format(base[0][1]),
                          "{:,}".format(base[1][1])))
    say("  %-12s %12s %12s %12s %12s" % ("", "ours calls", "per folder",
                                         "cp calls", "per folder"))
    rows = {}
    for product, info in (shallow, deep):
        depth = info["depth"]
        mine, theirs = depth_counts(strace, ours, cp, "depth%d" % depth,
                                    product, info["files"])
        rows[depth] = (net_per_folder(mine, base[0], folders),
                       net_per_folder(theirs, base[1], folders))
        say("  %-12s %12s %12.2f %12s %12.2f" % (
            "depth %d" % depth, "{:,}".format(mine[1]), rows[depth][0][1],
            "{:,}".format(theirs[1]), rows[depth][1][1]))
    low, high = shallow[1]["depth"], deep[1]["depth"]
    ratio = rows[high][0][1] / rows[low][0][1]
    cp_ratio = rows[high][1][1] / rows[low][1][1]
    say("  per folder at depth %d over depth %d: ours %.3fx, cp -r %.3fx "
        "(goal: ours at most %.1fx)" % (high, low, ratio, cp_ratio,
                                        GOAL_DEPTH_RATIO))
    say("  ours per folder, by call (depth %d | depth %d):" % (low, high))
    per_call = {call: (rows[low][0][0].get(call, 0),
                       rows[high][0][0].get(call, 0))
                for call in set(rows[low][0][0]) | set(rows[high][0][0])}
    for call, (a, b) in sorted(per_call.items(), key=lambda c: -max(c[1])):
        if max(abs(a), abs(b)) >= 0.01:
            say("    %-18s %8.2f | %8.2f" % (call, a, b))
    limited, text = run_limited(ours, deep[0], deep[1]["files"])
    say("  depth %d with %d descriptors (ulimit -n %d): %s" % (
        high, DEPTH_DESCRIPTORS, DEPTH_DESCRIPTORS, text))
    return {"ratio": ratio, "cp_ratio": cp_ratio, "low": low, "high": high,
            "per_folder": {low: rows[low][0][1], high: rows[high][0][1]},
            "limited": limited, "limited_text": text}
