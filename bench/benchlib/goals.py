"""The closing ratios and the goals each is held to."""


from benchlib.common import (
    DEPTH_DESCRIPTORS, FLOOR_METHODS, GOAL_CALLS_PER_FILE, GOAL_CP,
    GOAL_DEPTH_RATIO, GOAL_FLOOR, GOAL_LINEAR, GOAL_PEAK_KIB,
    GOAL_PEAK_SAME_KIB, GOAL_RESOLVE, TIMED_TREES, kib, say)


def print_ratios(results):
    """One line per timed tree: ours and each floor method over cp -r, and
    ours over the atomic floor and over the resolve floor."""
    tags = [tag for tag in TIMED_TREES if tag in results]
    if not tags:
        return
    floors = all("atomic_ratio_cpu" in results[tag] for tag in tags)
    say()
    say("user+sys ratios, medians of the rounds' ratios:")
    heads = ["ours/cp"] + (["%s/cp" % m for m in FLOOR_METHODS] +
                           ["ours/atomic floor", "ours/resolve"]
                           if floors else [])
    say("  %-10s" % "tree" + "".join(" %17s" % h for h in heads))
    for tag in tags:
        r = results[tag]
        figures = [r["ratio_cpu"]] + (
            [r[m + "_ratio_cpu"] for m in FLOOR_METHODS] +
            [r["atomic_ratio_cpu"], r["resolve_floor_ratio_cpu"]]
            if floors else [])
        say("  %-10s" % tag + "".join(" %16.3fx" % f for f in figures))


def tree_goals(line, tag, r):
    """One tree's processor time over the atomic floor, the resolve floor
    and cp -r. Printed as figures, never a failure of the run: one round's
    load from other work can tip any of them."""
    if tag in GOAL_FLOOR and "atomic_ratio_cpu" in r:
        line(r["atomic_ratio_cpu"] <= GOAL_FLOOR[tag],
             "%s tree: user+sys at most %.2fx the atomic floor (%.3fx)"
             % (tag, GOAL_FLOOR[tag], r["atomic_ratio_cpu"]))
    if tag in GOAL_RESOLVE and "resolve_floor_ratio_cpu" in r:
        line(r["resolve_floor_ratio_cpu"] <= GOAL_RESOLVE[tag],
             "%s tree: user+sys at most %.2fx the resolve floor (%.3fx)"
             % (tag, GOAL_RESOLVE[tag], r["resolve_floor_ratio_cpu"]))
    if tag in GOAL_CP:
        line(r["ratio_cpu"] <= GOAL_CP[tag],
             "%s tree: user+sys at most %.2fx cp -r (median of pairs "
             "%.3fx)" % (tag, GOAL_CP[tag], r["ratio_cpu"]))


def print_goals(results):
    if not results:
        return
    print_ratios(results)
    say()
    say("goals:")

    def line(ok, text):
        say("  [%s] %s" % ("met   " if ok else "MISSED", text))

    for tag in TIMED_TREES:
        if tag in results:
            tree_goals(line, tag, results[tag])
    peaks = {tag: results[tag]["ours_peak"] for tag in TIMED_TREES
             if tag in results}
    for tag, peak in peaks.items():
        line(peak <= GOAL_PEAK_KIB, "%s tree: peak memory at most %s KiB (%s "
             "KiB)" % (tag, kib(GOAL_PEAK_KIB), kib(peak)))
    if len(peaks) > 1:
        gap = max(peaks.values()) - min(peaks.values())
        line(gap <= GOAL_PEAK_SAME_KIB, "the same peak memory for every tree "
             "(within %s KiB: %s KiB apart)" % (kib(GOAL_PEAK_SAME_KIB), kib(gap)))
    if "linear" in results:
        g = results["linear"]["growth"]
        line(g <= GOAL_LINEAR, "linear cost: cpu us/file at 100,000 within "
             "%.2fx of that at 25,000 (%.3fx)" % (GOAL_LINEAR, g))
    if "syscalls" in results:
        r = results["syscalls"]
        line(r["per_file"] <= GOAL_CALLS_PER_FILE, "system calls per file at "
             "most %.0f (%.2f; cp -r %.2f)" % (GOAL_CALLS_PER_FILE, r["per_file"],
                                              r["cp_per_file"]))
    if "depth" in results:
        r = results["depth"]
        line(r["ratio"] <= GOAL_DEPTH_RATIO,
             "system calls per folder at depth %d within %.1fx of depth %d "
             "(%.2f over %.2f: %.3fx; cp -r %.3fx)" % (
                 r["high"], GOAL_DEPTH_RATIO, r["low"],
                 r["per_folder"][r["high"]], r["per_folder"][r["low"]],
                 r["ratio"], r["cp_ratio"]))
        line(r["limited"], "depth %d copies with %d descriptors (%s)" % (
            r["high"], DEPTH_DESCRIPTORS, r["limited_text"]))
