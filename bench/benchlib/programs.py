"""The programs the benchmark runs (the installer or copy_driver, cp -r, the
floor walker), the workspace they run in, and the checks of what they did."""

import os
import subprocess
import time


import sandbox

from benchlib.common import COPIED_PREFIX, SUCCESS_LINE, TIME, ensure_package, say, timed


class Workspace:
    """Everything one invocation writes: destinations that never existed,
    the sandbox prefix, outputs. Removed as a whole at the end."""

    def __init__(self, base):
        stamp = time.strftime("%Y%m%d-%H%M%S")
        self.root = os.path.join(base, "run-%s-%d" % (stamp, os.getpid()))
        os.makedirs(self.root)
        self.cp_root = os.path.join(self.root, "cp")
        self.prefix = os.path.join(self.root, "prefix")
        self.drive = os.path.join(self.prefix, "drive_c")
        self.ours_root = os.path.join(self.root, "ours")
        self.logs = os.path.join(self.root, "logs")
        self.products = os.path.join(self.root, "products")
        for folder in (self.cp_root, self.ours_root,
                       self.logs, self.products):
            os.makedirs(folder)
        sandbox.make_prefix(self.prefix, self.drive)
        self.newline = os.path.join(self.root, "newline")
        with open(self.newline, "w") as out:
            out.write("\n")

    def floor_destination(self, name):
        """A new destination for the floor walker, named as the installer's
        are: below the prefix's C: drive through its dosdevices link, at the
        depth of a VC folder's include, so that the floor looks up paths
        of the same length and through the same link as the installer."""
        os.makedirs(os.path.join(self.drive, "floor-" + name, "VC"))
        return os.path.join(self.prefix, "dosdevices", "c:", "floor-" + name,
                            "VC", "include")


def write_registry(prefix, vc_folder):
    """Registers Visual C++ 2010 at `vc_folder` (a Windows path ending in a
    backslash) in the sandbox prefix, as Wine keeps it for a 64-bit prefix."""
    sandbox.write_system_reg(os.path.join(prefix, "system.reg"), [{
        "key": "SOFTWARE\\Microsoft\\VisualStudio\\SxS\\VC7", "name": "10.0",
        "data": vc_folder}])


class Ours:
    """Our copy engine: the whole installer program, or copy_driver."""

    def __init__(self, options, space):
        self.installer = options.installer
        self.driver = options.copy_driver
        self.space = space
        self.whole = not options.driver
        self.sync = not options.no_sync

    @property
    def label(self):
        return "ours (installer)" if self.whole else "ours (copy_driver)"

    def product_for(self, product, include):
        """A product folder whose CPP/Include is `include`: the product
        itself when that is its own include folder, else a new product in
        the workspace that links to it."""
        if os.path.realpath(os.path.join(product, "CPP", "Include")) == \
                os.path.realpath(include):
            return product
        made = os.path.join(self.space.products,
                            include.strip("/").replace("/", "_"))
        if not os.path.isdir(made):
            os.makedirs(os.path.join(made, "CPP"))
            os.symlink(os.path.join(product, "CPP", "Lib VS2010"),
                       os.path.join(made, "CPP", "Lib VS2010"))
            os.symlink(include, os.path.join(made, "CPP", "Include"))
        return made

    def prepare(self, name, product, include):
        """A new destination for copying `include` (the CPP/Include of
        `product`, or a folder below it): (command, cwd, env, destination,
        output file)."""
        output = os.path.join(self.space.logs, name + ".out")
        if self.whole:
            vc = os.path.join(self.space.drive, name, "VC")
            os.makedirs(os.path.join(vc, "lib"))
            write_registry(self.space.prefix, "C:\\%s\\VC\\" % name)
            env = dict(os.environ)
            env.pop("COMSPEC", None)
            env["WINEPREFIX"] = self.space.prefix
            destination = os.path.join(vc, "include")
            cwd = self.product_for(product, include)
            command = [self.installer]
        else:
            env = None
            destination = os.path.join(self.space.ours_root, name)
            cwd = None
            command = [self.driver, include, destination]
        return command, cwd, env, destination, output

    def run(self, name, product, include):
        """Copies `include` (the CPP/Include of `product`, or a folder below
        it) into a new destination; returns (measure, destination, output
        file)."""
        command, cwd, env, destination, output = self.prepare(
            name, product, include)
        time_file = os.path.join(self.space.logs, name + ".time")
        if self.sync:
            os.sync()
        with open(self.space.newline) as stdin, open(output, "w") as stdout:
            measure, stderr = timed(command, time_file, cwd=cwd, env=env,
                                    stdin=stdin, stdout=stdout)
        if stderr.strip():
            say("  (stderr of %s: %s)" % (name, stderr.strip()[:500]))
        return measure, destination, output

    def launch(self, name, product, include, wrapper=(), preexec_fn=None):
        """Runs one untimed copy, its command after `wrapper`; returns (the
        completed process, destination, output file)."""
        command, cwd, env, destination, output = self.prepare(
            name, product, include)
        with open(self.space.newline) as stdin, open(output, "w") as stdout:
            result = subprocess.run(list(wrapper) + command, cwd=cwd, env=env,
                                    stdin=stdin, stdout=stdout,
                                    stderr=subprocess.PIPE,
                                    preexec_fn=preexec_fn)
        return result, destination, output

    def traced(self, name, product, include, strace):
        """Runs one copy under `strace` (its options before the command);
        returns (destination, output file)."""
        result, destination, output = self.launch(name, product, include,
                                                  strace)
        if result.returncode != 0:
            raise RuntimeError("%s under strace: exit status %d: %s" % (
                name, result.returncode, result.stderr.decode()[:300]))
        return destination, output


class Cp:
    label = "cp -r"

    def __init__(self, space, sync):
        self.space = space
        self.sync = sync

    def run(self, name, include):
        destination = os.path.join(self.space.cp_root, name)
        time_file = os.path.join(self.space.logs, name + ".time")
        if self.sync:
            os.sync()
        measure, stderr = timed(["cp", "-r", include, destination], time_file,
                                stdout=subprocess.DEVNULL)
        if measure.status != 0:
            raise RuntimeError("cp -r failed: %s" % stderr)
        return measure


class Floor:
    """The floor walker: a bare recursive copy on folder descriptors, with
    one of FLOOR_METHODS for writing each file. What the installer's copy
    would cost without any of its own work."""

    def __init__(self, program, space, sync):
        self.program = program
        self.space = space
        self.sync = sync

    def command(self, method, include, destination):
        return [self.program, method, include, destination]

    def run(self, name, method, include):
        """Copies `include` into a new folder; returns (measure,
        destination, output file)."""
        destination = self.space.floor_destination(name)
        output = os.path.join(self.space.logs, name + ".out")
        time_file = os.path.join(self.space.logs, name + ".time")
        if self.sync:
            os.sync()
        with open(output, "w") as stdout:
            measure, stderr = timed(self.command(method, include, destination),
                                    time_file, stdin=subprocess.DEVNULL,
                                    stdout=stdout)
        if measure.status != 0:
            raise RuntimeError("floor_walker %s failed (exit status %d): %s" %
                               (method, measure.status, stderr.strip()[:300]))
        return measure, destination, output


def copied_lines(text):
    return sum(1 for line in text.splitlines(True)
               if line.startswith(COPIED_PREFIX))


def check_output(ours, output, status, expected_files):
    """The run ended well and listed one line per file written."""
    with open(output, errors="replace") as source:
        text = source.read()
    copied = copied_lines(text)
    problems = []
    if status != 0:
        problems.append("exit status %d" % status)
    if ours.whole and SUCCESS_LINE not in text:
        problems.append("no \"%s\" line" % SUCCESS_LINE)
    if "Error whilst" in text:
        problems.append("an error line")
    if copied != expected_files:
        problems.append("%d \"Copied file\" lines for %d files" %
                        (copied, expected_files))
    return problems


def same_tree(source, destination):
    result = subprocess.run(["diff", "-r", "-q", source, destination],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode == 0:
        return None
    lines = result.stdout.decode(errors="replace").splitlines()
    return "%d differences, first: %s" % (len(lines), "; ".join(lines[:3]))


def probe_whole_program(options, space):
    """True when the installer, run in a sandbox prefix, copies a product."""
    product = os.path.join(space.root, "probe")
    os.makedirs(os.path.join(product, "CPP", "Include", "sub"))
    os.makedirs(os.path.join(product, "CPP", "Lib VS2010"))
    for relative in ("CPP/Include/a.h", "CPP/Include/sub/b.h",
                     "CPP/Lib VS2010/probe.lib"):
        with open(os.path.join(product, relative), "w") as out:
            out.write(relative + "\n")
    ours = Ours(options, space)
    ours.whole = True
    try:
        measure, destination, output = ours.run(
            "probe", product, os.path.join(product, "CPP", "Include"))
    except (OSError, RuntimeError) as error:
        say("note: the installer could not be run (%s)" % error)
        return False
    with open(output, errors="replace") as source:
        text = source.read()
    if SUCCESS_LINE in text and \
            same_tree(os.path.join(product, "CPP", "Include"),
                      destination) is None:
        return True
    last = [line for line in text.splitlines() if line.strip()][-4:]
    say("note: the whole program did not copy (its output lacks \"%s\"; "
        "it ended with: %s); timing copy_driver instead" %
        (SUCCESS_LINE, " | ".join(last)))
    return False


def find_program(build, names):
    for name in names:
        path = os.path.join(build, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def ensure_time():
    ensure_package("time", lambda: TIME if os.access(TIME, os.X_OK) else None)
