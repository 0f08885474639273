"""Timed rounds: the programs interleaved on one tree, their figures summed
up and printed; and the linear part."""

import os

from benchlib.common import (
    ATOMIC_METHODS, FLOOR_METHODS, RESOLVE_METHOD, kib, median, say)
from benchlib.programs import check_output, copied_lines, same_tree


def run_floors(floor, name, include, files, verify):
    """One copy by each floor method, each into a new folder; checks its
    lines and, when `verify`, its copy. Returns {method: measure}."""
    measures = {}
    for method in FLOOR_METHODS:
        measure, destination, output = floor.run(
            "%s-%s" % (name, method), method, include)
        with open(output, errors="replace") as source:
            lines = copied_lines(source.read())
        if lines != files:
            raise RuntimeError("floor_walker %s printed %d lines for %d "
                               "files (output in %s)" % (method, lines, files,
                                                         output))
        if verify:
            difference = same_tree(include, destination)
            if difference:
                raise RuntimeError("floor_walker %s copy %s differs from the "
                                   "source: %s" % (method, name, difference))
        measures[method] = measure
    return measures


def interleave(ours, cp, floor, product, include, files, tag, runs, verify):
    """Warm-up, then `runs` rounds of ours, cp and (unless `floor` is None)
    each floor method, each into a new folder. Returns the measured rounds,
    {"ours": measure, "cp": measure, method: measure, ...} each, and our
    destinations. Floor copies are compared with the source in the warm-up
    round (they do not change between rounds) unless `verify` is "none"."""
    rounds = []
    destinations = []
    for round_number in range(runs + 1):
        warm = round_number == 0
        name = "%s-%s" % (tag, "warm" if warm else "%02d" % round_number)
        mine, destination, output = ours.run(name + "-ours", product, include)
        problems = check_output(ours, output, mine.status, files + (
            1 if ours.whole else 0))
        if problems:
            raise RuntimeError("our copy %s is wrong: %s (output in %s)" %
                               (name, ", ".join(problems), output))
        measures = {"ours": mine, "cp": cp.run(name + "-cp", include)}
        if floor:
            measures.update(run_floors(floor, name + "-floor", include, files,
                                       warm and verify != "none"))
        if verify == "each" or (verify == "last" and round_number == runs):
            difference = same_tree(include, destination)
            if difference:
                raise RuntimeError("our copy %s differs from the source: %s" %
                                   (name, difference))
        if not warm:
            rounds.append(measures)
            destinations.append(destination)
        say("  %s: %s" % (name, round_line(measures)))
    return rounds, destinations


def round_line(measures):
    theirs = measures["cp"]
    mine = measures["ours"]
    line = "ours %.3f s wall %.3f s cpu %s KiB | cp %.3f s wall %.3f s cpu " \
        "%s KiB" % (mine.wall, mine.cpu, kib(mine.peak_kib), theirs.wall,
                    theirs.cpu, kib(theirs.peak_kib))
    floors = ["%s %.3f" % (method, measures[method].cpu)
              for method in FLOOR_METHODS if method in measures]
    if floors:
        line += " | floor cpu s: " + ", ".join(floors)
    return line


def side_stats(stats, side, runs):
    """Medians of one side's figures, under keys that begin with `side`."""
    stats[side + "_wall"] = median([m.wall for m in runs])
    stats[side + "_cpu"] = median([m.cpu for m in runs])
    stats[side + "_user"] = median([m.user for m in runs])
    stats[side + "_sys"] = median([m.system for m in runs])
    stats[side + "_peak"] = median([m.peak_kib for m in runs])
    stats[side + "_best_cpu"] = min(m.cpu for m in runs)
    stats["time_cpu_" + side] = median(
        [m.time_user + m.time_sys for m in runs])


def summarise(pairs):
    """Medians of each side's figures and of the pair-by-pair ratios; the
    cp figures only when every pair has them."""
    stats = {}
    side_stats(stats, "ours", [p[0] for p in pairs])
    if all(p[1] is not None for p in pairs):
        side_stats(stats, "cp", [p[1] for p in pairs])
        stats["ratio_cpu"] = median([a.cpu / b.cpu for a, b in pairs])
        stats["ratio_wall"] = median([a.wall / b.wall for a, b in pairs])
        stats["ratio_cpu_all"] = sorted(a.cpu / b.cpu for a, b in pairs)
        # Interference only ever adds time, so the best rounds show the
        # undisturbed cost when the machine is busy.
        stats["ratio_best_cpu"] = (min(p[0].cpu for p in pairs) /
                                   min(p[1].cpu for p in pairs))
    return stats


def atomic_floor(measures, figure):
    """The cheaper of the round's atomic floor methods by `figure`."""
    return min(getattr(measures[method], figure) for method in ATOMIC_METHODS)


def summarise_rounds(rounds):
    """summarise() of ours and cp, plus each floor method's medians and
    ratios to cp, and ours over the atomic floor and over the resolve
    floor, all round by round."""
    stats = summarise([(r["ours"], r["cp"]) for r in rounds])
    if not all(method in rounds[0] for method in FLOOR_METHODS):
        return stats
    for method in FLOOR_METHODS:
        side_stats(stats, method, [r[method] for r in rounds])
        stats[method + "_ratio_cpu"] = median(
            [r[method].cpu / r["cp"].cpu for r in rounds])
        stats[method + "_ratio_wall"] = median(
            [r[method].wall / r["cp"].wall for r in rounds])
    stats["atomic_ratio_cpu"] = median(
        [r["ours"].cpu / atomic_floor(r, "cpu") for r in rounds])
    stats["atomic_ratio_wall"] = median(
        [r["ours"].wall / atomic_floor(r, "wall") for r in rounds])
    stats["atomic_ratio_cpu_all"] = sorted(
        r["ours"].cpu / atomic_floor(r, "cpu") for r in rounds)
    stats["anonymous_cheaper"] = sum(
        1 for r in rounds if r["anonymous"].cpu <= r["named"].cpu)
    resolve = [(r["ours"], r[RESOLVE_METHOD]) for r in rounds]
    stats["resolve_floor_ratio_cpu"] = median([a.cpu / b.cpu
                                               for a, b in resolve])
    stats["resolve_floor_ratio_wall"] = median([a.wall / b.wall
                                                for a, b in resolve])
    stats["resolve_floor_ratio_cpu_all"] = sorted(a.cpu / b.cpu
                                                  for a, b in resolve)
    return stats


def print_row(name, stats, side, files):
    say("  %-20s %9.3f %9.3f %9.3f %9.3f %10s %12.1f %12.1f" % (
        name, stats[side + "_wall"], stats[side + "_user"],
        stats[side + "_sys"], stats[side + "_cpu"], kib(stats[side + "_peak"]),
        stats[side + "_wall"] / files * 1e6,
        stats[side + "_cpu"] / files * 1e6))


def print_table(title, stats, files, label, rounds):
    say()
    say(title)
    say("  %-20s %9s %9s %9s %9s %10s %12s %12s" % (
        "", "wall s", "user s", "sys s", "user+sys", "peak KiB",
        "wall us/file", "cpu us/file"))
    print_row(label, stats, "ours", files)
    print_row("cp -r", stats, "cp", files)
    floors = "atomic_ratio_cpu" in stats
    if floors:
        for method in FLOOR_METHODS:
            print_row("floor " + method, stats, method, files)
    say("  ours/cp, median of pairs: user+sys %.3fx, wall %.3fx "
        "(pairs' user+sys ratios: %s)" % (
            stats["ratio_cpu"], stats["ratio_wall"],
            " ".join("%.2f" % r for r in stats["ratio_cpu_all"])))
    if floors:
        say("  floor/cp, medians of rounds' user+sys ratios: %s" % ", ".join(
            "%s %.3fx" % (method, stats[method + "_ratio_cpu"])
            for method in FLOOR_METHODS))
        say("  ours/atomic floor (the cheaper of named and anonymous in each "
            "round), median of rounds: user+sys %.3fx, wall %.3fx (rounds' "
            "user+sys ratios: %s; anonymous the cheaper in %d of %d)" % (
                stats["atomic_ratio_cpu"], stats["atomic_ratio_wall"],
                " ".join("%.2f" % r for r in stats["atomic_ratio_cpu_all"]),
                stats["anonymous_cheaper"], rounds))
        say("  ours/resolve floor (anonymous files, every path looked up "
            "again), median of rounds: user+sys %.3fx, wall %.3fx (rounds' "
            "user+sys ratios: %s)" % (
                stats["resolve_floor_ratio_cpu"],
                stats["resolve_floor_ratio_wall"],
                " ".join("%.2f" % r
                         for r in stats["resolve_floor_ratio_cpu_all"])))
    say("  best rounds' user+sys: ours %.3f s, cp %.3f s, ratio %.3fx" % (
        stats["ours_best_cpu"], stats["cp_best_cpu"], stats["ratio_best_cpu"]))
    say("  (/usr/bin/time's own user+sys medians: ours %.2f s, cp %.2f s)" %
        (stats["time_cpu_ours"], stats["time_cpu_cp"]))


def run_linear(options, ours, cp, small):
    """Our engine on 25,000, 50,000 and 100,000 small files, interleaved,
    with cp -r beside each when asked for."""
    product, info = small
    include = os.path.join(product, "CPP", "Include")
    sizes = [(info["subsets"]["half0/part0"],
              os.path.join(include, "half0", "part0")),
             (info["subsets"]["half0"], os.path.join(include, "half0")),
             (info["files"], include)]
    say()
    say("linear cost: %s" % ", ".join("{:,}".format(n) for n, _ in sizes))
    collected = {n: [] for n, _ in sizes}
    for round_number in range(options.runs + 1):
        for files, folder in sizes:
            name = "linear%d-%s" % (files // 1000, "warm" if round_number == 0
                                    else "%02d" % round_number)
            mine, destination, output = ours.run(name + "-ours", product,
                                                 folder)
            problems = check_output(ours, output, mine.status, files + (
                1 if ours.whole else 0))
            if problems:
                raise RuntimeError("our copy %s is wrong: %s" %
                                   (name, ", ".join(problems)))
            theirs = cp.run(name + "-cp", folder) if options.linear_cp \
                else None
            if round_number == options.runs and options.verify != "none":
                difference = same_tree(folder, destination)
                if difference:
                    raise RuntimeError("our copy %s differs: %s" %
                                       (name, difference))
            if round_number:
                collected[files].append((mine, theirs))
            beside = " | cp %.3f s wall %.3f s cpu" % (
                theirs.wall, theirs.cpu) if theirs else ""
            say("  %s: ours %.3f s wall %.3f s cpu %s KiB%s" % (
                name, mine.wall, mine.cpu, kib(mine.peak_kib), beside))
    say()
    say("linear cost, median of %d rounds:" % options.runs)
    say("  %9s %9s %9s %10s %13s %13s%s" % (
        "files", "wall s", "cpu s", "peak KiB", "wall us/file",
        "cpu us/file", " cp cpu us/f   ours/cp" if options.linear_cp else ""))
    rows = {}
    for files, _ in sizes:
        stats = summarise(collected[files])
        rows[files] = stats
        beside = " %12.1f %8.3fx" % (stats["cp_cpu"] / files * 1e6,
                                     stats["ratio_cpu"]) \
            if options.linear_cp else ""
        say("  %9s %9.3f %9.3f %10s %13.1f %13.1f%s" % (
            "{:,}".format(files), stats["ours_wall"], stats["ours_cpu"],
            kib(stats["ours_peak"]), stats["ours_wall"] / files * 1e6,
            stats["ours_cpu"] / files * 1e6, beside))
    first, last = sizes[0][0], sizes[-1][0]
    growth = (rows[last]["ours_cpu"] / last) / (rows[first]["ours_cpu"] / first)
    say("  cpu us/file at %s over at %s: %.3f (1.000 is linear)" % (
        "{:,}".format(last), "{:,}".format(first), growth))
    return {"rows": rows, "growth": growth}
