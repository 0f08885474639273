#!/usr/bin/env python3
"""Sandbox pieces that every harness shares: folder trees, the registry as
Wine's system.reg holds it, Linux sandbox prefixes, and real Wine prefixes
run through scripts/wine-run.

Used by the scenario runner (tests/e2e/run_scenarios.py), the fault suite
(tests/faults), the benchmark (bench/run) and, through the command line
below, scripts/demo.

A registry value is {"key": path below HKLM, "name": value name or None for
the default value, "data": ..., "type": "sz" (default), "expand_sz",
"multi_sz" (data a list), "dword" (data a number) or "binary" (data hex),
"view": "32" (default: where a 32-bit program looks) or "64"}.

Command line:
    sandbox.py prefix PREFIX DRIVE_C [VALUES.json]
makes PREFIX a Linux sandbox prefix whose drive C: is the folder DRIVE_C,
with the registry values of VALUES.json (a list; standard input when "-").
"""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
WINE_LIB = os.path.join(ROOT, "scripts", "lib", "wine.sh")
TOOLS = os.path.join(ROOT, "tests", "e2e", "tools")
# What the programs under test find on the search path: no cmd.exe, so the
# Linux program's own stand-in answers.
SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin"


# ---------------------------------------------------------------------------
# Trees


def make_tree(root, entries, tools=None):
    """entries: {"path/file": "content", "folder/": None} or, for a file,
    {"tool": NAME}, {"symlink": TARGET}, {"fifo": true}, {"socket": true} or
    {"text": "content", "read_only": true}. A read-only file has no write
    permission: Wine's READONLY attribute."""
    for path, content in entries.items():
        full = os.path.join(root, path)
        if path.endswith("/"):
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if not isinstance(content, dict):
            content = {"text": content}
        if make_special(full, content):
            continue
        if "tool" in content:
            data = (tools or Tools()).content(content["tool"])
        else:
            data = content["text"].encode("utf-8")
        with open(full, "wb") as f:
            f.write(data)
        if path.endswith(".sh") or os.path.basename(path) == "TGCOnline.exe":
            os.chmod(full, 0o755)
        if content.get("read_only"):
            os.chmod(full, os.stat(full).st_mode & ~0o222)


def make_special(full, content):
    """A symbolic link, named pipe or socket entry; False for a file."""
    if "symlink" in content:
        os.symlink(content["symlink"], full)
    elif content.get("fifo"):
        os.mkfifo(full)
    elif content.get("socket"):
        with socket.socket(socket.AF_UNIX) as unix_socket:
            unix_socket.bind(full)
    else:
        return False
    return True


def describe_tree(root, tools=None, skip=()):
    """Every entry below root, sorted: "D path", "L path", "P path" (named
    pipe), "S path" (socket), "F path=content", or "R path=content" for a
    file without write permission (read-only). Top-level names in `skip` are
    left out."""
    tools = tools or Tools()
    lines = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel == ".":
            dirs[:] = [d for d in dirs if d not in skip]
            files = [f for f in files if f not in skip]
        for name in dirs + files:
            path = name if rel == "." else rel + "/" + name
            full = os.path.join(folder, name)
            if os.path.islink(full):
                lines.append("L " + path)
            elif os.path.isdir(full):
                lines.append("D " + path)
            elif stat.S_ISFIFO(os.lstat(full).st_mode):
                lines.append("P " + path)
            elif stat.S_ISSOCK(os.lstat(full).st_mode):
                lines.append("S " + path)
            else:
                with open(full, "rb") as f:
                    data = f.read()
                kind = "F " if os.stat(full).st_mode & 0o222 else "R "
                lines.append(kind + path + "=" + tools.describe(data))
    return sorted(lines)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)


class Tools:
    """The Windows console programs that scenarios place in their trees,
    built from tests/e2e/tools/*.c."""

    def __init__(self, folder=None):
        self.folder = folder
        self.built = {}

    def build(self, compiler):
        for source in sorted(os.listdir(TOOLS)):
            if not source.endswith(".c"):
                continue
            name = source[:-2]
            output = os.path.join(self.folder, name + ".exe")
            subprocess.run([compiler, "-O2", "-s", "-o", output, os.path.join(TOOLS, source)],
                           check=True)
            with open(output, "rb") as f:
                self.built[name] = f.read()

    def content(self, name):
        if name not in self.built:
            raise RuntimeError("the tool %s exists only in the Windows form of a scenario" % name)
        return self.built[name]

    def describe(self, data):
        for name, content in self.built.items():
            if data == content:
                return "<tool %s>" % name
        return data.decode("utf-8", "replace")


# ---------------------------------------------------------------------------
# The registry as Wine's system.reg holds it


def escape_reg(text, quote):
    """Escapes a string as Wine writes it in system.reg."""
    out = []
    units = text.encode("utf-16-le")
    codes = [int.from_bytes(units[i:i + 2], "little") for i in range(0, len(units), 2)]
    for i, c in enumerate(codes):
        nxt = codes[i + 1] if i + 1 < len(codes) else None
        ch = chr(c) if c < 0xD800 or c > 0xDFFF else None
        if ch == "\\":
            out.append("\\\\")
        elif ch == quote:
            out.append("\\" + quote)
        elif quote == "]" and ch == "[":
            out.append("\\[")
        elif c > 0x7F:
            hexdigits = "%x" % c
            if nxt is not None and chr(nxt) in "0123456789abcdefABCDEF":
                hexdigits = "%04x" % c
            out.append("\\x" + hexdigits)
        elif c < 0x20:
            out.append("\\%o" % c if nxt is None or not (0x30 <= nxt <= 0x37)
                       else "\\%03o" % c)
        else:
            out.append(ch)
    return "".join(out)


def reg_data(value):
    kind = value.get("type", "sz")
    data = value["data"]
    if kind == "sz":
        return '"' + escape_reg(data, '"') + '"'
    if kind == "expand_sz":
        return 'str(2):"' + escape_reg(data, '"') + '"'
    if kind == "multi_sz":
        return 'str(7):"' + escape_reg("\0".join(data) + "\0", '"') + '"'
    if kind == "dword":
        return "dword:%08x" % data
    if kind == "binary":
        return "hex:" + ",".join("%02x" % b for b in bytes.fromhex(data))
    raise ValueError("unknown value type " + kind)


def write_system_reg(path, values, arch="win64"):
    """Writes the registry values in Wine's system.reg format. In a 64-bit
    prefix a value of the 32-bit view below SOFTWARE lands in Wow6432Node; a
    32-bit prefix has one view, which a value of the 64-bit view cannot
    reach."""
    keys = {}
    for value in values:
        key = value["key"]
        view = value.get("view", "32")
        if arch == "win32" and view == "64":
            continue
        if view == "32" and arch == "win64":
            parts = key.split("\\")
            if parts[0].lower() == "software":
                key = "Software\\Wow6432Node\\" + "\\".join(parts[1:])
        keys.setdefault(key, []).append(value)
    if arch == "win64" and not any(k.lower().startswith("software\\wow6432node") for k in keys):
        # A real 64-bit prefix always has the 32-bit branch.
        keys["Software\\Wow6432Node"] = []
    lines = ["WINE REGISTRY Version 2", ";; All keys relative to \\\\Machine", "",
             "#arch=" + arch]
    for key in sorted(keys, key=str.lower):
        lines.append("")
        lines.append("[" + escape_reg(key, "]") + "] 1796969489")
        lines.append("#time=1dd893676151ed0")
        for value in sorted(keys[key], key=lambda v: (v.get("name") or "").lower()):
            name = value.get("name")
            label = "@" if name is None else '"' + escape_reg(name, '"') + '"'
            lines.append(label + "=" + reg_data(value))
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------------------
# Prefixes


def make_prefix(prefix, drive, values=(), arch="win64"):
    """A Linux sandbox prefix: PREFIX/dosdevices/c: leading (by a relative
    link) to the folder `drive`, and a system.reg holding `values`. The
    Linux program needs nothing else; Wine would."""
    dosdevices = os.path.join(prefix, "dosdevices")
    os.makedirs(dosdevices, exist_ok=True)
    os.makedirs(drive, exist_ok=True)
    link = os.path.join(dosdevices, "c:")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.path.relpath(drive, dosdevices), link)
    write_system_reg(os.path.join(prefix, "system.reg"), values, arch)


def environment(prefix):
    """The environment a program under test runs with: the prefix, no
    COMSPEC, a fixed search path, and Wine quiet and without dialogs."""
    env = dict(os.environ)
    env.pop("COMSPEC", None)
    env.pop("WINEARCH", None)
    env["PATH"] = SEARCH_PATH
    env["WINEPREFIX"] = prefix
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    return env


# ---------------------------------------------------------------------------
# Wine


def find_wineserver():
    """The Wine server that belongs to wine64, as scripts/lib/wine.sh finds
    it; None when there is none."""
    found = subprocess.run(["bash", WINE_LIB, "wineserver"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    path = found.stdout.strip()
    return path if found.returncode == 0 and path else None


class Wine:
    """Real Wine prefixes: one template per run, made here when missing
    ("win64", or "win32" for a 32-bit prefix with one registry view), and a
    clone of it for each use. Programs run through scripts/wine-run, which
    picks the loader that fits the prefix."""

    def __init__(self, template, arch="win64"):
        self.template = template
        self.arch = arch
        self.wineserver = find_wineserver()
        if self.wineserver is None or not os.access(WINE_RUN, os.X_OK):
            raise RuntimeError("wine64 and wineserver are needed for Wine prefixes")
        if not os.path.exists(os.path.join(template, "system.reg")):
            env = environment(template)
            env["WINEARCH"] = arch
            subprocess.run([WINE_RUN, "wineboot", "--init"], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.wait(env)
        self.own_folders = set(os.listdir(os.path.join(template, "drive_c")))

    def clone(self, prefix):
        """A prefix of its own in a few milliseconds: the files are hard links
        to the template's, except the registry files, which Wine rewrites in
        place (a link would carry one clone's registry into the next)."""
        linked = subprocess.run(["cp", "-al", self.template, prefix], stderr=subprocess.DEVNULL)
        if linked.returncode != 0:  # another file system: a real copy
            shutil.rmtree(prefix, ignore_errors=True)
            subprocess.run(["cp", "-a", self.template, prefix], check=True)
        for name in os.listdir(prefix):
            if name.endswith(".reg"):
                os.unlink(os.path.join(prefix, name))
                shutil.copy2(os.path.join(self.template, name), os.path.join(prefix, name))

    def reg_add(self, env, key, name, reg_type, data, view):
        command = [WINE_RUN, "reg", "add", key, "/t", reg_type, "/d", data, "/f"]
        command += ["/ve"] if name is None else ["/v", name]
        if view:
            command.append("/reg:" + view)
        # Wine now and then fails to start reg.exe at all while other programs
        # start in the same prefix ("ShellExecuteEx failed: Internal error");
        # that is Wine's hiccup, not an answer, so the command is tried again.
        for attempt in range(3):
            done = subprocess.run(command, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
            if done.returncode == 0 or b"ShellExecuteEx failed" not in done.stdout:
                break
            time.sleep(0.5 * (attempt + 1))
        if done.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(command[1:]), done.returncode,
                                                       done.stdout.decode("utf-8", "replace")))

    def add_value(self, env, value):
        """Writes a registry value below HKLM with `reg add ... /reg:32` or
        `/reg:64`. A 32-bit prefix has no 64-bit view: such a value cannot
        exist there and is left out."""
        view = value.get("view", "32")
        if self.arch == "win32" and view == "64":
            return
        kind = value.get("type", "sz")
        reg_type = {"sz": "REG_SZ", "expand_sz": "REG_EXPAND_SZ", "multi_sz": "REG_MULTI_SZ",
                    "dword": "REG_DWORD", "binary": "REG_BINARY"}[kind]
        data = value["data"]
        if kind == "multi_sz":
            data = "\\0".join(data)
        elif kind == "dword":
            data = str(data)
        self.reg_add(env, "HKLM\\" + value["key"], value.get("name"), reg_type, data, view)

    def wait(self, env):
        """Waits for the prefix's server to end; it saves the registry then."""
        subprocess.run([self.wineserver, "-w"], env=env, check=True)

    def stop(self, env):
        subprocess.run([self.wineserver, "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def main(argv):
    if len(argv) not in (3, 4) or argv[0] != "prefix":
        sys.stderr.write("usage: sandbox.py prefix PREFIX DRIVE_C [VALUES.json|-]\n")
        return 2
    values = []
    if len(argv) == 4:
        if argv[3] == "-":
            values = json.load(sys.stdin)
        else:
            with open(argv[3], encoding="utf-8") as f:
                values = json.load(f)
    make_prefix(os.path.abspath(argv[1]), os.path.abspath(argv[2]), values)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
