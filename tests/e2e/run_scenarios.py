#!/usr/bin/env python3
"""Runs the installer end to end on the scenarios in tests/e2e/scenarios.

Each scenario (one JSON file) gives the registry values, the product tree,
the environments' trees on drive C:, standard input, and what must come out:
the whole standard output (bytes), the exit status and the resulting trees.

Linux (default): the Linux program runs in a temporary prefix made of a
system.reg written here and a dosdevices/c: link.

Windows (--wine): the Windows program runs under Wine (through
scripts/wine-run, so read-only files stay read-only) in a real Wine prefix,
cloned per scenario from one template made once per run: 64-bit (--arch
win64, the default), where the 32-bit release runs as a WoW64 process and
sees the registry's 32-bit view by itself, or 32-bit (--arch win32), with one
view. The registry is filled with `reg add ... /reg:32`; in a 64-bit prefix
each looked-up value the scenario does not give in the 64-bit view is also
written there (`/reg:64`), pointing elsewhere, so a program that read that
view would show it. Standard output is compared after two normalisations
only: CR LF read as LF, and the PAUSE prompt of Wine's cmd.exe read as the
prompt the scenarios expect.

Differential (--wine with --compare-program PATH, --linux-program PATH):
after the Windows program, the drive trees are set back to the scenario's
start and each other program runs against the same prefix (its registry as
Wine saved it, its dosdevices); its standard output, exit status and trees
must equal the Windows program's. Another Windows program (the 64-bit build
beside the 32-bit release) must also meet the scenario's Windows form.

A scenario may carry a "wine" object: the Windows form of the scenario,
whose members replace the scenario's under Wine (for example a tool that is
a shell script on Linux and a Windows program under Wine). When it holds a
"difference" (a reason, recorded in tests/WINE_DIFFERENCES.md), Wine itself
answers otherwise than Windows: the Windows program is checked against the
"wine" expectations and the Linux program, in the differential run, against
the scenario's own, which are what Windows does. "linux_as_root" (a reason)
says that the Linux program, run as root, does otherwise on purpose: its
differential run is then reported as skipped, with that reason.

Tree entries may be {"tool": NAME}: the Windows console program built from
tools/NAME.c, listed in trees as "<tool NAME>"; {"symlink": TARGET}, a
symbolic link ("L path"); {"fifo": true}, a named pipe ("P path"); or
{"socket": true}, a Unix socket ("S path"). "folder" names the start folder
relative to the work folder ("product" unless given), or below the drive as
"$DRIVE_C/...". "unc" is a tree laid in the prefix's dosdevices/unc, where
Wine keeps network shares (\\\\server\\share is unc/server/share), and
"unc_after" what that folder must hold at the end. "output_encoding"
(default utf-8) is how the expected output text becomes bytes: "cp1252"
for names the Windows program writes in its ANSI code page. "timeout"
(seconds) shortens the longest wait for a run that must end at once. Under
Wine the scenario's environment is set as the user's environment in the registry
(Wine takes COMSPEC from there, not from the Unix environment). "$WORK" stands
for the scenario's work folder, "$DOSWORK" for the same as a Windows path.

The prefixes, trees and the system.reg writer come from
tests/support/sandbox.py. A wait for output fails as soon as the program has
ended without writing it.

Usage: run_scenarios.py --program PATH [--wine [--arch win64|win32]
                        [--compare-program PATH]... [--linux-program PATH]]
                        [--jobs N] [--wrapper COMMAND] [NAME ...]
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.dont_write_bytecode = True  # keep the source folder clean
import sandbox  # noqa: E402  (trees, system.reg, prefixes, Wine)
from sandbox import WINE_RUN, Tools, describe_tree, make_tree, remove  # noqa: E402

SCENARIOS = os.path.join(HERE, "scenarios")

# The only normalisation allowed when comparing Windows output: Wine's
# cmd.exe writes its own PAUSE prompt and no line feed after the key.
OUR_PAUSE = b"Press any key to continue . . . \n"
WINE_PAUSE = b"Press any key to continue... "

# A differential result that passed against the scenario's own expectations
# because Wine differs from Windows (tests/WINE_DIFFERENCES.md).
KNOWN_DIFFERENCE = "Wine differs from Windows, Linux program checked against Windows: "
# In a 64-bit prefix, each value the program looks up that a scenario does
# not give in the 64-bit view is written there, pointing elsewhere: a
# program that read the 64-bit view would show it.
DECOY_FOLDER = "C:\\64-bit view only\\"
LOOKED_UP = [
    ("SOFTWARE\\Microsoft\\VisualStudio\\SxS\\VC7", "9.0"),
    ("SOFTWARE\\Microsoft\\VisualStudio\\SxS\\VC7", "10.0"),
    ("SOFTWARE\\Microsoft\\VisualStudio\\SxS\\VC7", "11.0"),
    ("software\\dark basic\\dark basic pro", "INSTALL-PATH"),
    ("SOFTWARE\\Microsoft\\.NETFramework\\v2.0.50727\\AssemblyFoldersEx\\Public Assemblies 9",
     None),
]
# Longest wait for a program or for output it must write.
TIMEOUT = 120


def load(name):
    with open(os.path.join(SCENARIOS, name + ".json"), encoding="utf-8") as f:
        return json.load(f)


def all_names():
    return sorted(f[:-5] for f in os.listdir(SCENARIOS) if f.endswith(".json"))


def windows_form(scenario):
    """The scenario with its "wine" members laid over it."""
    form = {key: value for key, value in scenario.items() if key != "wine"}
    form.update(scenario.get("wine", {}))
    return form


def substitute(text, work):
    dos_work = "Z:" + work.replace("/", "\\")
    return text.replace("$DOSWORK", dos_work).replace("$WORK", work)


def normalise_windows_output(output):
    return output.replace(b"\r\n", b"\n").replace(WINE_PAUSE, OUR_PAUSE)


# ---------------------------------------------------------------------------
# Running one program


class Run:
    """What one program run left: output, status and trees."""

    def __init__(self, output, error, status, trees, failures):
        self.output = output
        self.error = error
        self.status = status
        self.trees = trees
        self.failures = failures


class Output:
    """Standard output and error as reader threads collect them."""

    def __init__(self, process):
        self.lock = threading.Lock()
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self.collect, args=(process.stderr, self.err))]
        if process.stdout:
            self.readers.append(threading.Thread(target=self.collect,
                                                 args=(process.stdout, self.out)))
        for reader in self.readers:
            reader.start()

    def collect(self, stream, chunks):
        while True:
            data = os.read(stream.fileno(), 65536)
            if not data:
                return
            with self.lock:
                chunks.append(data)

    def join(self, timeout=None):
        for reader in self.readers:
            reader.join(timeout)

    def output(self):
        with self.lock:
            return b"".join(self.out)

    def error(self):
        with self.lock:
            return b"".join(self.err)


def run_program(command, cwd, env, scenario, work, normalise):
    """Runs the program, feeding standard input step by step."""
    stdout_mode = scenario.get("stdout", "pipe")
    if stdout_mode == "closed-pipe":
        read_end, write_end = os.pipe()
        os.close(read_end)
        stdout = write_end
    else:
        stdout = subprocess.PIPE
    process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE,
                               stdout=stdout, stderr=subprocess.PIPE)
    if stdout_mode == "closed-pipe":
        os.close(write_end)
    output = Output(process)
    failures = []
    timeout = scenario.get("timeout", TIMEOUT)
    steps = scenario.get("input_steps") or [{"write": scenario.get("input", "")}]
    failure = feed_input(process, steps, output, normalise, work, timeout)
    if failure:
        failures.append(failure)
    try:
        process.stdin.close()
    except BrokenPipeError:
        pass
    try:
        status = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        status = process.wait()
        failures.append("the program did not end within %d s" % timeout)
    output.join()
    return normalise(output.output()), output.error(), status, failures


def wait_for_output(process, wanted, output, normalise, timeout):
    """True once the program's output holds `wanted`; False when it has
    ended without writing it (all it wrote read first), or after `timeout`
    seconds."""
    deadline = time.monotonic() + timeout
    while wanted not in normalise(output.output()):
        if process.poll() is not None:
            # Ended: what it wrote last may still be in the pipe.
            output.join(timeout=5)
            return wanted in normalise(output.output())
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def feed_input(process, steps, output, normalise, work, timeout):
    """Writes standard input step by step. Returns a failure text or None;
    after a failure the caller ends the input, so a program waiting for it
    ends too."""
    for step in steps:
        if "write" in step:
            try:
                process.stdin.write(step["write"].encode("utf-8"))
                process.stdin.flush()
            except BrokenPipeError:
                pass
        elif "wait_for_output" in step:
            wanted = substitute(step["wait_for_output"], work).encode("utf-8")
            if not wait_for_output(process, wanted, output, normalise, timeout):
                ended = "it ended" if process.poll() is not None else "%d s" % timeout
                return "the program did not write %r while waiting for input (%s)" \
                    % (wanted, ended)
        elif "still_running_after" in step:
            time.sleep(step["still_running_after"])
            if process.poll() is not None:
                return "the program ended before its input was complete"
    return None


# ---------------------------------------------------------------------------
# One scenario


class Sandbox:
    """The work folder of one scenario: product/, prefix/, the drive and the
    scenario's own files."""

    def __init__(self, scenario, work, tools, wine):
        self.scenario = scenario
        self.work = work
        self.tools = tools
        self.wine = wine
        self.prefix = os.path.join(work, "prefix")
        self.product = os.path.join(work, "product")
        if wine:
            wine.clone(self.prefix)
            self.drive = os.path.realpath(os.path.join(self.prefix, "dosdevices", "c:"))
            self.own_folders = wine.own_folders
        else:
            self.drive = os.path.join(work, "drive_c")
            sandbox.make_prefix(self.prefix, self.drive, scenario.get("registry", []),
                                scenario.get("arch", "win64"))
            self.own_folders = set()
        self.unc = os.path.join(self.prefix, "dosdevices", "unc")
        self.env = sandbox.environment(self.prefix)
        for key, value in scenario.get("environment", {}).items():
            self.env[key] = substitute(value, work)

    def fill_registry(self, decoys):
        """Under Wine: the registry values, the 64-bit decoys when asked
        for, and the user's environment."""
        values = list(self.scenario.get("registry", []))
        if decoys:
            given = {(v["key"].lower(), (v.get("name") or "").lower())
                     for v in values if v.get("view") == "64"}
            values += [{"key": key, "name": name, "data": DECOY_FOLDER, "view": "64"}
                       for key, name in LOOKED_UP
                       if (key.lower(), (name or "").lower()) not in given]
        for value in values:
            self.wine.add_value(self.env, value)
        for key, value in self.scenario.get("environment", {}).items():
            self.wine.reg_add(self.env, "HKCU\\Environment", key, "REG_SZ",
                              substitute(value, self.work), None)
        self.wine.wait(self.env)

    def lay_trees(self):
        """Sets the product, the drive's own folders and the scenario's files
        in the work folder to the scenario's start."""
        if os.path.exists(self.product):
            shutil.rmtree(self.product)
        for name in os.listdir(self.drive):
            if name not in self.own_folders:
                remove(os.path.join(self.drive, name))
        for name in os.listdir(self.work):
            if name not in ("prefix", "product", "drive_c"):
                remove(os.path.join(self.work, name))
        os.makedirs(self.product)
        make_tree(self.product, self.scenario.get("product", {}), self.tools)
        make_tree(self.drive, self.scenario.get("drive_c", {}), self.tools)
        make_tree(self.work, self.scenario.get("work", {}), self.tools)
        if os.path.lexists(self.unc):
            remove(self.unc)
        if "unc" in self.scenario:
            os.makedirs(self.unc)
            make_tree(self.unc, self.scenario["unc"], self.tools)

    def trees(self):
        return {
            "drive C:": describe_tree(self.drive, self.tools, self.own_folders),
            "product": describe_tree(self.product, self.tools),
            "work folder": describe_tree(self.work, self.tools, ("prefix", "product", "drive_c")),
            "network shares": describe_tree(self.unc, self.tools)
            if os.path.isdir(self.unc) else [],
        }

    def run(self, command, env, normalise):
        folder = self.scenario.get("folder", "product")
        if folder.startswith("$DRIVE_C/"):
            cwd = os.path.join(self.drive, folder[len("$DRIVE_C/"):])
        else:
            cwd = os.path.join(self.work, folder)
        output, error, status, failures = run_program(command, cwd, env, self.scenario,
                                                      self.work, normalise)
        return Run(output, error, status, self.trees(), failures)


def check_expectations(scenario, run, work, check_stderr):
    """The run against what the scenario says must come out."""
    failures = list(run.failures)
    encoding = scenario.get("output_encoding", "utf-8")
    expected = substitute("".join(scenario["output"]), work).encode(encoding) \
        if scenario.get("stdout", "pipe") != "closed-pipe" else b""
    if run.output != expected:
        failures.append("standard output differs:\n--- expected\n%s\n--- actual\n%s"
                        % (expected.decode(encoding, "replace"),
                           run.output.decode("utf-8", "replace")))
    if run.status != scenario.get("status", 0):
        failures.append("exit status %d, expected %d" % (run.status, scenario.get("status", 0)))
    if "stderr" in scenario and check_stderr:
        if run.error.replace(b"\r\n", b"\n").decode("utf-8", "replace") != scenario["stderr"]:
            failures.append("standard error: %r, expected %r" % (run.error, scenario["stderr"]))
    if "drive_c_after" in scenario:
        expected_tree = sorted(substitute(line, work) for line in scenario["drive_c_after"])
        # Only the folders the scenario speaks of.
        tops = {top_folder(line) for line in expected_tree}
        tops |= {path.split("/")[0] for path in scenario.get("drive_c", {})}
        actual_tree = [line for line in run.trees["drive C:"] if top_folder(line) in tops]
        if actual_tree != expected_tree:
            failures.append("drive C: differs:\n--- expected\n%s\n--- actual\n%s"
                            % ("\n".join(expected_tree), "\n".join(actual_tree)))
    if "unc_after" in scenario:
        if run.trees["network shares"] != sorted(scenario["unc_after"]):
            failures.append("network shares differ:\n" + "\n".join(run.trees["network shares"]))
    if "product_after" in scenario:
        if run.trees["product"] != sorted(scenario["product_after"]):
            failures.append("product tree changed:\n" + "\n".join(run.trees["product"]))
    if "work_after" in scenario:
        if run.trees["work folder"] != sorted(substitute(line, work)
                                              for line in scenario["work_after"]):
            failures.append("work folder differs:\n" + "\n".join(run.trees["work folder"]))
    return failures


def compare_runs(first, second, names):
    """The second program's run against the first's; `names` names both."""
    failures = ["%s: %s" % (names[1], failure) for failure in second.failures]
    if second.output != first.output:
        failures.append("standard output differs:\n--- %s\n%s\n--- %s\n%s"
                        % (names[0], first.output.decode("utf-8", "replace"),
                           names[1], second.output.decode("utf-8", "replace")))
    if second.status != first.status:
        failures.append("exit status: %s %d, %s %d"
                        % (names[0], first.status, names[1], second.status))
    for name in first.trees:
        if second.trees[name] != first.trees[name]:
            failures.append("%s differs:\n--- %s\n%s\n--- %s\n%s"
                            % (name, names[0], "\n".join(first.trees[name]),
                               names[1], "\n".join(second.trees[name])))
    return failures


def top_folder(line):
    return line.split(" ", 1)[1].split("=")[0].split("/")[0]


def program_label(path):
    """How results name a program: its build folder and file name."""
    return os.path.join(os.path.basename(os.path.dirname(path)), os.path.basename(path))


def run_scenario(name, options):
    """Returns a list of (kind, result): the Windows program's own result,
    then one differential result per compared program; each result None
    (passed), a skip text or the failures."""
    scenario = load(name)
    base = scenario
    compared = options.compare_programs + ([options.linux_program]
                                           if options.linux_program else [])
    if options.wine:
        if scenario.get("linux_only"):
            skipped = "skipped (Linux only: %s)" % scenario["linux_only"]
            return [("windows", skipped)] + [("differential %s" % program_label(p), skipped)
                                             for p in compared]
        scenario = windows_form(scenario)
    work = os.path.realpath(tempfile.mkdtemp(prefix="scenario-" + name + "-"))
    box = None
    try:
        box = Sandbox(scenario, work, options.tools, options.wine_runner)
        if not options.wine:
            box.lay_trees()
            run = box.run(options.wrapper + [options.program], box.env, lambda output: output)
            return [("", report(check_expectations(scenario, run, work, True)))]
        box.fill_registry(options.wine_runner.arch == "win64")
        box.lay_trees()
        windows = box.run([WINE_RUN, options.program], box.env, normalise_windows_output)
        # Wine's cmd.exe words its messages its own way: standard error is
        # checked only where the Windows form gives Wine's text.
        stderr_checked = "stderr" in base.get("wine", {})
        results = [("windows", report(check_expectations(scenario, windows, work,
                                                         stderr_checked)))]
        for program in compared:
            # The registry stays as reg add left it; only the trees start again.
            options.wine_runner.wait(box.env)
            box.lay_trees()
            is_linux = program == options.linux_program
            if is_linux and os.geteuid() == 0 and "linux_as_root" in base:
                # What the Linux program does otherwise in a run as root, on
                # purpose: said in the scenario, and reported as a skip.
                results.append(("differential %s" % program_label(program),
                                "skipped (as root: %s)" % base["linux_as_root"]))
                continue
            command = [program] if is_linux else [WINE_RUN, program]
            # A Windows tool that the Linux program starts writes CR LF too.
            other = box.run(command, box.env, normalise_windows_output)
            kind = "differential %s" % program_label(program)
            if is_linux and "difference" in scenario:
                # Wine is known to answer otherwise than Windows here: the
                # Linux program must do what Windows does, as the scenario says.
                failures = check_expectations(base, other, work, False)
                results.append((kind, report(failures)
                                 or KNOWN_DIFFERENCE + scenario["difference"]))
                continue
            failures = compare_runs(windows, other, (program_label(options.program),
                                                     program_label(program)))
            if not is_linux:
                # Another Windows program under the same Wine: the scenario's
                # Windows form holds for it as well.
                failures += check_expectations(scenario, other, work, stderr_checked)
            results.append((kind, report(failures)))
        return results
    finally:
        if box is not None and options.wine:
            options.wine_runner.stop(box.env)
        if not os.environ.get("KEEP_SCENARIO"):
            shutil.rmtree(work, ignore_errors=True)


def report(failures):
    return "\n".join(failures) if failures else None


class Tally:
    def __init__(self):
        self.passed = self.failed = self.skipped = 0
        self.cases = []  # (label, outcome: passed, skipped or failed, message)

    def add(self, kind, name, result):
        label = (kind + " " if kind else "") + name
        if result is None:
            print("ok      %s" % label)
            self.passed += 1
            self.cases.append((label, "passed", ""))
        elif result.startswith(KNOWN_DIFFERENCE):
            print("ok      %s (%s)" % (label, result))
            self.passed += 1
            self.cases.append((label, "passed", result))
        elif result.startswith("skipped"):
            print("skipped %s: %s" % (label, result))
            self.skipped += 1
            self.cases.append((label, "skipped", result))
        else:
            print("FAILED  %s\n%s" % (label, result))
            self.failed += 1
            self.cases.append((label, "failed", result))

    def write(self, path):
        """Writes the results in the form CTest's JUnit file has (a
        <testcase> a run of a scenario, <failure> or <skipped> in it), which
        scripts/lib/test_results.py reads."""
        suite = ElementTree.Element("testsuite", name="scenarios",
                                    tests=str(len(self.cases)), failures=str(self.failed),
                                    skipped=str(self.skipped))
        for label, outcome, message in self.cases:
            case = ElementTree.SubElement(suite, "testcase", name=label)
            if outcome == "failed":
                ElementTree.SubElement(case, "failure", message=message)
            elif outcome == "skipped":
                ElementTree.SubElement(case, "skipped", message=message)
        ElementTree.ElementTree(suite).write(path, encoding="utf-8", xml_declaration=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--arch", choices=("win64", "win32"), default="win64",
                        help="with --wine: the prefixes' architecture")
    parser.add_argument("--compare-program", action="append", default=[],
                        dest="compare_programs",
                        help="with --wine: another Windows program run against each prefix, "
                             "held to the scenario and to --program's results")
    parser.add_argument("--linux-program",
                        help="with --wine: run this Linux program against each prefix too")
    parser.add_argument("--wine-template",
                        help="with --wine: the template prefix, made here when missing")
    parser.add_argument("--tool-compiler",
                        help="with --wine: the C compiler for the Windows tools "
                             "(default: the MinGW-w64 gcc that fits --arch)")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--wrapper", default="",
                        help="Linux: a command line the program runs under, such as valgrind")
    parser.add_argument("--results",
                        help="writes every run's result to this file (JUnit XML, as CTest "
                             "writes it)")
    parser.add_argument("names", nargs="*")
    options = parser.parse_args()
    options.program = os.path.abspath(options.program)
    options.wrapper = shlex.split(options.wrapper)
    options.compare_programs = [os.path.abspath(p) for p in options.compare_programs]
    if options.linux_program:
        options.linux_program = os.path.abspath(options.linux_program)
    if (options.linux_program or options.compare_programs) and not options.wine:
        parser.error("--linux-program and --compare-program need --wine")

    scratch = tempfile.mkdtemp(prefix="scenarios-")
    try:
        options.tools = Tools(scratch)
        options.wine_runner = None
        if options.wine:
            compiler = options.tool_compiler or (
                "i686-w64-mingw32-gcc" if options.arch == "win32" else "x86_64-w64-mingw32-gcc")
            if shutil.which(compiler) is None:
                raise RuntimeError("%s is needed for --wine" % compiler)
            options.tools.build(compiler)
            template = options.wine_template or os.path.join(scratch, "template")
            started = time.monotonic()
            options.wine_runner = sandbox.Wine(os.path.abspath(template), options.arch)
            print("Wine template prefix (%s) ready in %.1f s"
                  % (options.arch, time.monotonic() - started))
        names = options.names or all_names()
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
            results = list(pool.map(lambda name: run_scenario(name, options), names))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    tally = Tally()
    for name, scenario_results in zip(names, results):
        for kind, result in scenario_results:
            tally.add(kind, name, result)
    print("summary: %d passed, %d failed, %d skipped" % (tally.passed, tally.failed,
                                                        tally.skipped))
    if options.results:
        tally.write(options.results)
    return 1 if tally.failed else 0


if __name__ == "__main__":
    sys.exit(main())
