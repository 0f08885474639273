"""Fault cases on the file system: a full disk, permissions, odd trees.

Each case is a dict:
  name      what is tried
  registry  values in the scenario runner's format; product and drive_c:
            text trees in its format ("path": "content", "folder/": None)
  setup     fn(ws) that finishes the trees; a text it returns skips the case
  run       keyword arguments of faults.run_program; or
  runner    fn(ws, case) that runs the program itself (terminal.py)
  output    the whole standard output (text, or fn(ws) giving it)
  status    the exit status
  after     the whole drive C: afterwards (path: content or None for a
            folder; or fn(ws) giving it)
  verify    fn(ws) checking what the tree comparison does not see (owners);
            it returns what is wrong, or None
  source    "untouched" (default) or "grows": the product folder is the
            destination too, so only its files from before must stay as
            they were
"""

import os
import random
import shutil
import subprocess
import threading
import time

from faults import (NO_OVERRIDE, NOTICE_DBP, NOTICE_NET, copied, dbp_value, error, header,
                    net_value, notice_cpp, summary, vc_value, windows_path)

VC10 = [vc_value("10.0", "C:\\VC10\\")]
PRODUCT = {"CPP/Lib VS2010/v10.lib": "lib 2010", "CPP/Include/p.h": "header"}
LIB_HEADER = header("Lib VS2010", "CPP\\Lib VS2010", "C:\\VC10\\lib")
INCLUDE_HEADER = header("Include", "CPP\\Include", "C:\\VC10\\include")
# Visual C++ 2010's library copied: the start of every run below.
LIB_COPIED = notice_cpp(2008) + LIB_HEADER + copied("v10.lib")
AFTER_THE_COPIES = notice_cpp(2012) + NOTICE_DBP + NOTICE_NET + summary(True, False, False)
INSTALLED = LIB_COPIED + INCLUDE_HEADER + copied("p.h") + AFTER_THE_COPIES
INSTALLED_TREE = {"VC10": None, "VC10/lib": None, "VC10/lib/v10.lib": "lib 2010",
                  "VC10/include": None, "VC10/include/p.h": "header"}

# The system's limits that decide where the odd trees fail.
PATH_MAX = 4096  # bytes of a path, its terminating NUL included
MAX_SYMLINKS = 40  # symbolic links followed in one path look-up


def chmod(relative, mode, root="product"):
    """A setup that sets the mode of a path below product/ or drive_c/."""
    def setup(ws):
        os.chmod(os.path.join(ws.work, root, relative), mode)
    return setup


def steps(*setups):
    def setup(ws):
        for step in setups:
            reason = step(ws)
            if reason:
                return reason
    return setup


# ---------------------------------------------------------------------------
# A full disk: a large file meets a small tmpfs, or a file-size limit.

BIG_NEW = random.Random(7).randbytes(8 << 20)
BIG_OLD = random.Random(8).randbytes(300 << 10)
FULL_PRODUCT = {"CPP/Lib VS2010/a.lib": "new a", "CPP/Include/p.h": "header"}
FULL_OUTPUT = (notice_cpp(2008) + LIB_HEADER + copied("a.lib")
               + error("copying file", 112))


def write_file(relative, content):
    def setup(ws):
        path = os.path.join(ws.drive, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    return setup


def add_big_source(ws):
    with open(os.path.join(ws.product, "CPP", "Lib VS2010", "big.lib"), "wb") as f:
        f.write(BIG_NEW)


def tmpfs(options):
    def setup(ws):
        if not ws.mount_tmpfs(os.path.join(ws.drive, "VC10"), options):
            return "skipped: this machine does not allow mounting a tmpfs"
        os.makedirs(os.path.join(ws.drive, "VC10", "lib"))
    return setup


def lib_folder(ws):
    os.makedirs(os.path.join(ws.drive, "VC10", "lib"))


DISK_FULL = [
    {"name": "tmpfs full while a large file replaces an old one",
     "setup": steps(tmpfs("size=1m"), add_big_source, write_file("VC10/lib/big.lib", BIG_OLD)),
     "output": FULL_OUTPUT, "status": 1,
     "after": {"VC10": None, "VC10/lib": None, "VC10/lib/a.lib": "new a",
               "VC10/lib/big.lib": BIG_OLD}},
    {"name": "tmpfs full while a large new file is written",
     "setup": steps(tmpfs("size=1m"), add_big_source),
     "output": FULL_OUTPUT, "status": 1,
     "after": {"VC10": None, "VC10/lib": None, "VC10/lib/a.lib": "new a"}},
    {"name": "tmpfs without a free inode for the new content",
     # The root, lib and the old big.lib take all three inodes.
     "setup": steps(tmpfs("size=1m,nr_inodes=3"), add_big_source,
                    write_file("VC10/lib/big.lib", BIG_OLD)),
     "output": notice_cpp(2008) + LIB_HEADER + error("copying file", 112), "status": 1,
     "after": {"VC10": None, "VC10/lib": None, "VC10/lib/big.lib": BIG_OLD}},
    {"name": "file-size limit while a large file replaces an old one",
     "setup": steps(lib_folder, add_big_source, write_file("VC10/lib/big.lib", BIG_OLD)),
     "run": {"fsize": 1 << 20},
     "output": FULL_OUTPUT, "status": 1,
     "after": {"VC10": None, "VC10/lib": None, "VC10/lib/a.lib": "new a",
               "VC10/lib/big.lib": BIG_OLD}},
    {"name": "file-size limit while a large new file is written",
     "setup": steps(lib_folder, add_big_source),
     "run": {"fsize": 1 << 20},
     "output": FULL_OUTPUT, "status": 1,
     "after": {"VC10": None, "VC10/lib": None, "VC10/lib/a.lib": "new a"}},
]
for case in DISK_FULL:
    case.update(registry=VC10, product=FULL_PRODUCT)

# ---------------------------------------------------------------------------
# Permissions, as root and as a user without root's override. Each row:
# name, setup, old files in drive C:, root's result, a user's result; a
# result is (output, status, tree).

DENIED_IN_LIB = (LIB_COPIED[:-len(copied("v10.lib"))] + error("copying file", 5), 1)
OLD_LIB = {"VC10/lib/v10.lib": "old lib"}
EMPTY_LIB = {"VC10": None, "VC10/lib": None}
KEPT_OLD_LIB = {"VC10": None, "VC10/lib": None, "VC10/lib/v10.lib": "old lib"}
SUCCESS = (INSTALLED, 0, INSTALLED_TREE)

# A destination folder that may be written but not read (0333): a name is
# looked up as it is spelt, and where only a name in another letter case
# could stand for it, the listing that cannot be read is reported (5),
# never taken as empty.
UPPER_OLD_LIB = {"VC10/lib/V10.LIB": "old lib"}
UPPER_REPLACED = dict({p: c for p, c in INSTALLED_TREE.items() if p != "VC10/lib/v10.lib"},
                      **{"VC10/lib/V10.LIB": "lib 2010"})
UPPER_KEPT = {"VC10": None, "VC10/lib": None, "VC10/lib/V10.LIB": "old lib"}

PERMISSION_ROWS = [
    ("a source file that may not be read", chmod("CPP/Lib VS2010/v10.lib", 0o000), {},
     SUCCESS, DENIED_IN_LIB + (EMPTY_LIB,)),
    ("a source folder that may not be read", chmod("CPP/Lib VS2010", 0o000), {},
     SUCCESS,
     (notice_cpp(2008) + LIB_HEADER + error("finding files", 5), 1, EMPTY_LIB)),
    ("a destination folder that may not be written", chmod("VC10/lib", 0o555, "drive_c"),
     {}, SUCCESS, DENIED_IN_LIB + (EMPTY_LIB,)),
    ("a destination folder that may not be written, its file may",
     chmod("VC10/lib", 0o555, "drive_c"), OLD_LIB, SUCCESS, DENIED_IN_LIB + (KEPT_OLD_LIB,)),
    ("a read-only destination file", chmod("VC10/lib/v10.lib", 0o444, "drive_c"), OLD_LIB,
     DENIED_IN_LIB + (KEPT_OLD_LIB,), DENIED_IN_LIB + (KEPT_OLD_LIB,)),
    ("an environment folder where no folder may be created",
     chmod("VC10", 0o555, "drive_c"), {}, SUCCESS,
     (LIB_COPIED + error("creating directory", 5), 1,
      {"VC10": None, "VC10/lib": None, "VC10/lib/v10.lib": "lib 2010"})),
    ("a read-only file in a destination folder that may not be read",
     steps(chmod("VC10/lib/v10.lib", 0o444, "drive_c"), chmod("VC10/lib", 0o333, "drive_c")),
     OLD_LIB, DENIED_IN_LIB + (KEPT_OLD_LIB,), DENIED_IN_LIB + (KEPT_OLD_LIB,)),
    ("a destination folder that may not be read, the file there in other case",
     chmod("VC10/lib", 0o333, "drive_c"), UPPER_OLD_LIB, (INSTALLED, 0, UPPER_REPLACED),
     DENIED_IN_LIB + (UPPER_KEPT,)),
]


def permission_cases():
    cases = []
    for name, setup, old, as_root, as_user in PERMISSION_ROWS:
        for who, wrapper, (output, status, after) in (("root", (), as_root),
                                                      ("user", NO_OVERRIDE, as_user)):
            cases.append({"name": "%s (%s)" % (name, who), "registry": VC10,
                          "product": PRODUCT, "drive_c": dict({"VC10/lib/": None}, **old),
                          "setup": setup, "run": {"wrapper": wrapper}, "output": output,
                          "status": status, "after": after})
    return cases


PERMISSIONS = permission_cases()

# A run as root over a user's files leaves them the user's.
OWNER, GROUP = 4321, 8765


def owned_by_user(ws):
    if os.geteuid() != 0:
        return "skipped: only root may give a file to another user"
    os.chown(os.path.join(ws.drive, "VC10", "lib", "v10.lib"), OWNER, GROUP)


def owner_kept(ws):
    info = os.stat(os.path.join(ws.drive, "VC10", "lib", "v10.lib"))
    if (info.st_uid, info.st_gid) != (OWNER, GROUP):
        return "the replaced file belongs to %d:%d, not %d:%d" % (
            info.st_uid, info.st_gid, OWNER, GROUP)
    return None


PERMISSIONS.append({
    "name": "a replaced file keeps its owner and group (root)", "registry": VC10,
    "product": PRODUCT, "drive_c": dict({"VC10/lib/": None}, **OLD_LIB),
    "setup": owned_by_user, "output": INSTALLED, "status": 0, "after": INSTALLED_TREE,
    "verify": owner_kept})

# The DarkBASIC Pro tool takes the product folder's permissions away and
# has a "NET" folder of its own beside it: the run cannot return to the
# product folder, and must not take the .NET files from the tool's folder.
TOOL_LOCKS_PRODUCT = "#!/bin/sh\nchmod 000 \"$PRODUCT_FOLDER\"\n"


def product_folder_named(ws):
    ws.env["PRODUCT_FOLDER"] = ws.product


PERMISSIONS.append({
    "name": "the tool makes the product folder unreadable (user)",
    "registry": [dbp_value("C:\\DBP"), net_value("C:\\NET")],
    "product": {"DBP/Help/p.html": "help", "NET/P.Net.dll": "assembly"},
    "drive_c": {"DBP/Compiler/TGCOnline.exe": TOOL_LOCKS_PRODUCT,
                "DBP/Compiler/NET/Stray.dll": "stray"},
    "setup": product_folder_named, "run": {"wrapper": NO_OVERRIDE},
    "output": (notice_cpp(2008) + notice_cpp(2010) + notice_cpp(2012)
               + header("DBP", "DBP", "C:\\DBP") + header("Help", "DBP\\Help", "C:\\DBP\\Help")
               + copied("p.html") + "Executing 'C:\\DBP\\Compiler\\TGCOnline.exe'\n"
               + error("returning to the product folder", 5)),
    "status": 1,
    "after": {"DBP": None, "DBP/Compiler": None, "DBP/Help": None, "DBP/Help/p.html": "help",
              "DBP/Compiler/TGCOnline.exe": TOOL_LOCKS_PRODUCT, "DBP/Compiler/NET": None,
              "DBP/Compiler/NET/Stray.dll": "stray"}})

# A prefix of another user's (root started with that user's WINEPREFIX,
# under sudo say) is refused before anything is read, as Wine refuses it.
def prefix_of_another_user(ws):
    if os.geteuid() != 0:
        return "skipped: only root may give a prefix to another user"
    os.chown(ws.prefix, OWNER, GROUP)


PERMISSIONS.append({
    "name": "a prefix owned by another user (root)", "registry": VC10, "product": PRODUCT,
    "drive_c": {"VC10/lib/": None}, "setup": prefix_of_another_user,
    "output": lambda ws: error("opening the Wine prefix '%s', which is not owned by you"
                               % ws.prefix, 5),
    "status": 1, "after": {"VC10": None, "VC10/lib": None}})

# ---------------------------------------------------------------------------
# Runs as root against another user, uid 54321, who controls a folder, a
# link or the tool: what that user controls never redirects a write, a
# folder change or a program run.
OTHER = 54321
DBP_ONLY = [dbp_value("C:\\DBP")]
TOOL_MARKS = "#!/bin/sh\necho \"$TOOL_NAME\" >> \"$TOOL_MARK\"\n"
TOOL_TREE = {"DBP/Compiler/TGCOnline.exe": TOOL_MARKS}
EXECUTING = "Executing 'C:\\DBP\\Compiler\\TGCOnline.exe'\n"
CPP_NOTICES = notice_cpp(2008) + notice_cpp(2010) + notice_cpp(2012)
TOOL_REFUSED = error("changing to the folder of TGCOnline.exe", 5)


def as_root(*setups):
    """Steps run only as root, with the tool's mark named in the run's
    environment: `ws.work`/ran gets the name of every tool that ran."""
    def setup(ws):
        if os.geteuid() != 0:
            return "skipped: only a run as root guards against other users"
        os.chmod(os.path.join(ws.drive, "DBP", "Compiler", "TGCOnline.exe"), 0o755)
        ws.env["TOOL_MARK"] = os.path.join(ws.work, "ran")
        ws.env["TOOL_NAME"] = "root's"
        return steps(*setups)(ws)
    return setup


def give(relative, root="drive_c"):
    def setup(ws):
        os.lchown(os.path.join(ws.work, root, relative), OTHER, OTHER)
    return setup


def tool_ran(expected):
    def verify(ws):
        mark = os.path.join(ws.work, "ran")
        ran = open(mark).read().split("\n")[:-1] if os.path.exists(mark) else []
        return None if ran == expected else "tools run: %r, expected %r" % (ran, expected)
    return verify


DBP_TREE = {"DBP": None, "DBP/Compiler": None, "DBP/Compiler/TGCOnline.exe": TOOL_MARKS}
DBP_HEADER = header("DBP", "DBP", "C:\\DBP")


def tool_refused(name, *setups, drive_tree=None, registry=None, head=DBP_HEADER):
    return {"name": name, "registry": registry or DBP_ONLY, "product": {"DBP/.svn/x": "x"},
            "drive_c": TOOL_TREE, "setup": as_root(*setups),
            "output": CPP_NOTICES + head + EXECUTING + TOOL_REFUSED, "status": 1,
            "after": drive_tree or DBP_TREE, "verify": tool_ran([])}


PERMISSIONS.append(tool_refused("a tool of another user's is not run (root)",
                                give("DBP/Compiler/TGCOnline.exe")))
PERMISSIONS.append(tool_refused("a tool others may write is not run (root)",
                                chmod("DBP/Compiler/TGCOnline.exe", 0o757, "drive_c")))
PERMISSIONS.append(tool_refused("a tool folder of another user's is not entered (root)",
                                give("DBP/Compiler")))
PERMISSIONS.append(tool_refused("a tool folder others may write is not entered (root)",
                                chmod("DBP/Compiler", 0o777, "drive_c")))


def drive_d_of_another_user(ws):
    link = os.path.join(ws.prefix, "dosdevices", "d:")
    os.symlink(os.path.relpath(ws.drive, os.path.dirname(link)), link)
    os.lchown(link, OTHER, OTHER)


# The DarkBASIC Pro folder registered on D:, a drive whose link belongs to
# the other user: the copy through it is refused, and so is the tool.
PERMISSIONS.append(dict(
    tool_refused("a drive link of another user's leads to the tool (root)",
                 drive_d_of_another_user, registry=[dbp_value("D:\\DBP")],
                 head=header("DBP", "DBP", "D:\\DBP")),
    output=CPP_NOTICES + header("DBP", "DBP", "D:\\DBP")
    + "Executing 'D:\\DBP\\Compiler\\TGCOnline.exe'\n" + TOOL_REFUSED))

# Help\widget.html in the DarkBASIC Pro folder is root's link to
# x/other/L/manual.html; L is the other user's link to a folder of root's
# where manual.html is root's link to x/secret/passwd. The link inside the
# chain's target is walked too: the copy is refused, the secret untouched.
def foreign_link_inside_a_chain(ws):
    x = os.path.join(ws.work, "x")
    for folder in ("secret", "roots", "other"):
        os.makedirs(os.path.join(x, folder))
    with open(os.path.join(x, "secret", "passwd"), "w") as f:
        f.write("root:x:0:0")
    os.symlink(os.path.join(x, "secret", "passwd"), os.path.join(x, "roots", "manual.html"))
    os.symlink("../roots", os.path.join(x, "other", "L"))
    os.lchown(os.path.join(x, "other", "L"), OTHER, OTHER)
    os.symlink(os.path.join(x, "other", "L", "manual.html"),
               os.path.join(ws.drive, "DBP", "Help", "widget.html"))


def secret_untouched(ws):
    with open(os.path.join(ws.work, "x", "secret", "passwd")) as f:
        text = f.read()
    return None if text == "root:x:0:0" else "the secret now holds %r" % text[:40]


PERMISSIONS.append({
    "name": "a link of another user's inside a chain of root's links (root)",
    "registry": DBP_ONLY, "product": {"DBP/Help/widget.html": "<html>"},
    "drive_c": {"DBP/Help/": None, "DBP/Compiler/TGCOnline.exe": TOOL_MARKS},
    "setup": as_root(foreign_link_inside_a_chain),
    "output": CPP_NOTICES + DBP_HEADER + header("Help", "DBP\\Help", "C:\\DBP\\Help")
    + error("copying file", 5),
    "status": 1, "verify": secret_untouched})

# Root's prefix lies in a folder of the other user's; as soon as the first
# file is copied, that user renames the prefix away and renames a prefix of
# their own into its place (no link in it, its C: a plain folder holding a
# tool of theirs). The run goes on in root's prefix, which it holds open:
# every copy lands in root's drive and root's tool runs.
SWAP_FILES = ["f%04d.lib" % i for i in range(1500)]


def swap_prefix_after_first_file(ws):
    ws.env["TOOL_NAME"] = "root's"
    os.chown(ws.work, OTHER, OTHER)
    theirs = os.path.join(ws.work, "theirs")
    their_c = os.path.join(theirs, "dosdevices", "c:")
    os.makedirs(os.path.join(their_c, "DBP", "Compiler"))
    os.makedirs(os.path.join(their_c, "VC10", "lib"))
    tool = os.path.join(their_c, "DBP", "Compiler", "TGCOnline.exe")
    with open(tool, "w") as f:
        f.write("#!/bin/sh\necho theirs >> \"$TOOL_MARK\"\n")
    os.chmod(tool, 0o755)
    shutil.copy(os.path.join(ws.prefix, "system.reg"), os.path.join(theirs, "system.reg"))
    subprocess.run(["chown", "-R", "-h", "%d:%d" % (OTHER, OTHER), theirs], check=True)
    first = os.path.join(ws.drive, "VC10", "lib", SWAP_FILES[0])

    def swap():
        deadline = time.monotonic() + 30
        while not os.path.exists(first) and time.monotonic() < deadline:
            time.sleep(0.0002)
        os.rename(ws.prefix, ws.prefix + ".away")
        os.rename(theirs, ws.prefix)
        ws.swapped = True

    ws.swapped = False
    ws.swapper = threading.Thread(target=swap, daemon=True)
    ws.swapper.start()


def swapped_prefix_untouched(ws):
    ws.swapper.join(30)
    if not ws.swapped:
        return "the other user's swap did not happen"
    their_c = os.path.join(ws.prefix, "dosdevices", "c:")
    found = sorted(os.path.relpath(os.path.join(d, n), their_c)
                   for d, ds, fs in os.walk(their_c) for n in ds + fs)
    if found != ["DBP", "DBP/Compiler", "DBP/Compiler/TGCOnline.exe", "VC10", "VC10/lib"]:
        return "the other user's prefix was written into: %s" % found[:8]
    return tool_ran(["root's"])(ws)


PERMISSIONS.append({
    "name": "the prefix swapped for another user's after the first file (root)",
    "registry": VC10 + DBP_ONLY,
    "product": dict({"CPP/Lib VS2010/" + name: "lib" for name in SWAP_FILES},
                    **{"CPP/Include/p.h": "header", "DBP/Help/p.html": "help"}),
    "drive_c": dict({"VC10/lib/": None}, **TOOL_TREE),
    "setup": as_root(swap_prefix_after_first_file),
    "output": (notice_cpp(2008) + LIB_HEADER + "".join(copied(n) for n in SWAP_FILES)
               + INCLUDE_HEADER + copied("p.h") + notice_cpp(2012) + DBP_HEADER
               + header("Help", "DBP\\Help", "C:\\DBP\\Help") + copied("p.html")
               + EXECUTING + NOTICE_NET + summary(True, True, False)),
    "status": 0,
    "after": dict({"VC10": None, "VC10/lib": None, "VC10/include": None,
                   "VC10/include/p.h": "header", "DBP/Help": None, "DBP/Help/p.html": "help"},
                  **{"VC10/lib/" + name: "lib" for name in SWAP_FILES}, **DBP_TREE),
    "verify": swapped_prefix_untouched})

# Root's prefix holds a registry file that another user controls: their own
# file, root's that others may write, or any in a prefix folder others may
# write (where they may rename another file of root's to system.reg). It registers Visual C++ 2010 at
# C:\\secret, a folder only root may enter, which holds a library of root's.
# Such a file is not read in a run as root: no environment is found and
# nothing of the secret folder is touched.
def registry_points_at_secret(ws):
    ws.write_registry_values([vc_value("10.0", "C:\\secret\\")])
    os.makedirs(os.path.join(ws.drive, "secret", "lib"))
    with open(os.path.join(ws.drive, "secret", "lib", "v10.lib"), "w") as f:
        f.write("root's")
    os.chmod(os.path.join(ws.drive, "secret"), 0o700)


for name, control in (("owned by another user", give("system.reg", root="prefix")),
                      ("that others may write", chmod("system.reg", 0o666, "prefix")),
                      ("in a prefix others may write", chmod("", 0o777, "prefix"))):
    PERMISSIONS.append({
        "name": "a registry file %s is not read (root)" % name, "registry": VC10,
        "product": PRODUCT, "drive_c": TOOL_TREE,
        "setup": as_root(registry_points_at_secret, control),
        "output": (CPP_NOTICES + NOTICE_DBP + NOTICE_NET + summary(False, False, False)),
        "status": 0,
        "after": dict(DBP_TREE, **{"secret": None, "secret/lib": None,
                                   "secret/lib/v10.lib": "root's"}),
        "verify": tool_ran([])})

# Visual C++ 2010's folder belongs to the other user, who makes its
# include folder a link of theirs to a folder of the product that root has
# just read from (the library's source folder). Root reads a folder but
# never writes there: the copy through that link is refused and the product
# stays as it was.
def include_linked_to_a_source_folder(ws):
    vc10 = os.path.join(ws.drive, "VC10")
    os.symlink(os.path.join(ws.product, "CPP", "Lib VS2010"), os.path.join(vc10, "include"))
    os.lchown(os.path.join(vc10, "include"), OTHER, OTHER)
    os.chown(vc10, OTHER, OTHER)
    os.chmod(ws.product, 0o700)


PERMISSIONS.append({
    "name": "a link of another user's to a folder root only read from (root)",
    "registry": VC10, "product": PRODUCT, "drive_c": dict({"VC10/lib/": None}, **TOOL_TREE),
    "setup": as_root(include_linked_to_a_source_folder),
    "output": LIB_COPIED + INCLUDE_HEADER + error("copying file", 5), "status": 1,
    "after": lambda ws: dict({
        "VC10": None, "VC10/lib": None, "VC10/lib/v10.lib": "lib 2010",
        "VC10/include": ("link", os.path.join(ws.product, "CPP", "Lib VS2010"))}, **DBP_TREE)})

# Temporaries that killed runs left in the library folder: the next run
# removes the one whose process no longer runs, and leaves the one of a
# process that still runs (this suite's own id stands for it).
def dead_process_id():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def leftovers(ws):
    lib = os.path.join(ws.drive, "VC10", "lib")
    ws.dead = "v10.lib.installer-tmp-%d" % dead_process_id()
    ws.running = "v10.lib.installer-tmp-%d" % os.getpid()
    for name in (ws.dead, ws.running):
        with open(os.path.join(lib, name), "w") as f:
            f.write("lib 20")


PERMISSIONS.append({
    "name": "a temporary of a dead process removed by the next run, a running one's kept",
    "registry": VC10, "product": PRODUCT, "drive_c": dict({"VC10/lib/": None}, **OLD_LIB),
    "setup": leftovers, "output": INSTALLED, "status": 0,
    "after": lambda ws: dict(INSTALLED_TREE, **{"VC10/lib/" + ws.running: "lib 20"})})

# Permission bits: the source's, without set-ID and sticky bits, whatever
# the umask; checked on the installed headers.
MODES = {"a.h": (0o4775, 0o775), "b.h": (0o2777, 0o777), "c.h": (0o1777, 0o777),
         "d.h": (0o755, 0o755), "e.h": (0o666, 0o666)}


def product_modes(ws):
    for name, (mode, _) in MODES.items():
        os.chmod(os.path.join(ws.product, "CPP", "Include", name), mode)


def modes_arrived(ws):
    wrong = []
    for name, (mode, arrives) in sorted(MODES.items()):
        got = os.stat(os.path.join(ws.drive, "VC10", "include", name)).st_mode & 0o7777
        if got != arrives:
            wrong.append("%s: %o from %o, expected %o" % (name, got, mode, arrives))
    return "; ".join(wrong) or None


for mask in (0o022, 0o077):
    PERMISSIONS.append({
        "name": "permission bits of the sources under umask %03o" % mask, "registry": VC10,
        "product": dict(PRODUCT, **{"CPP/Include/" + name: name for name in MODES}),
        "drive_c": {"VC10/lib/": None}, "setup": product_modes, "run": {"umask": mask},
        "output": INSTALLED.replace(copied("p.h"), "".join(
            copied(name) for name in sorted(list(MODES) + ["p.h"]))),
        "status": 0,
        "after": dict(INSTALLED_TREE, **{"VC10/include/" + name: name for name in MODES}),
        "verify": modes_arrived})

# ---------------------------------------------------------------------------
# Odd trees


def symlink(relative, target):
    def setup(ws):
        os.symlink(target, os.path.join(ws.product, relative))
    return setup


def nested_headers(levels, name, source, destination):
    """Headers of a chain of folders `name` below source and destination."""
    text = ""
    for k in range(levels):
        text += header(name if k else source.rsplit("\\", 1)[1], source + ("\\" + name) * k,
                       destination + ("\\" + name) * k)
    return text


def folders(prefix, name, levels):
    return {prefix + ("/" + name) * k: None for k in range(1, levels + 1)}


# The include folder created, nothing copied into it yet.
EMPTY_INCLUDE = {"VC10": None, "VC10/lib": None, "VC10/lib/v10.lib": "lib 2010",
                 "VC10/include": None}

# A link to its own folder: the copy goes down it until the system refuses
# to follow one more link.
LOOP_LEVELS = MAX_SYMLINKS + 1
SELF_LOOP = {
    "name": "a symbolic link to its own folder", "setup": symlink("CPP/Include/loop", "."),
    "output": LIB_COPIED + nested_headers(LOOP_LEVELS + 1, "loop", "CPP\\Include",
                                          "C:\\VC10\\include")
    + error("finding files", 1921),
    "status": 1,
    "after": dict(EMPTY_INCLUDE, **folders("VC10/include", "loop", LOOP_LEVELS)),
}

DEEP = 200
DEEP_TREE = {
    "name": "a tree 200 folders deep",
    "product": dict(PRODUCT, **{"CPP/Include" + "/d" * DEEP + "/deep.h": "deep"}),
    "output": LIB_COPIED + nested_headers(DEEP + 1, "d", "CPP\\Include", "C:\\VC10\\include")
    + copied("deep.h") + copied("p.h") + AFTER_THE_COPIES,
    "status": 0,
    "after": dict(INSTALLED_TREE, **folders("VC10/include", "d", DEEP),
                  **{"VC10/include" + "/d" * DEEP + "/deep.h": "deep"}),
}

# Descriptors held stay few whatever the depth: a tree 600 folders deep,
# a file at every level, copies with 64 descriptors, and the plain product
# with 16.
DEEP_VC_TREE = "Apps/Compilers/Visual C++/10.0/VC"
DEEP_VC = "C:\\" + DEEP_VC_TREE.replace("/", "\\")
LIMITED = 600
LIMITED_FILES = {"CPP/Include" + "/d" * k + "/f.h": "level %d" % k for k in range(1, LIMITED + 1)}
WIDE = ["f%02d" % k for k in range(60)]
WIDE_FILES = {"CPP/Include/%s/f.h" % name: name for name in WIDE}
DESCRIPTOR_LIMITS = [
    {"name": "a copy into 60 folders with 24 descriptors",
     "product": dict(PRODUCT, **WIDE_FILES), "run": {"nofile": 24},
     "output": LIB_COPIED + INCLUDE_HEADER
     + "".join(header(name, "CPP\\Include\\" + name, "C:\\VC10\\include\\" + name)
               + copied("f.h") for name in WIDE)
     + copied("p.h") + AFTER_THE_COPIES,
     "status": 0,
     "after": dict(INSTALLED_TREE, **{"VC10/include/" + name: None for name in WIDE},
                   **{"VC10/include/%s/f.h" % name: name for name in WIDE})},
    {"name": "a tree 600 folders deep with 64 descriptors",
     "product": dict(PRODUCT, **LIMITED_FILES), "run": {"nofile": 64},
     "output": LIB_COPIED + nested_headers(LIMITED + 1, "d", "CPP\\Include", "C:\\VC10\\include")
     + copied("f.h") * LIMITED + copied("p.h") + AFTER_THE_COPIES,
     "status": 0,
     "after": dict(INSTALLED_TREE, **folders("VC10/include", "d", LIMITED),
                   **{"VC10/include" + "/d" * k + "/f.h": "level %d" % k
                      for k in range(1, LIMITED + 1)})},
    {"name": "a product below a deep Visual C++ folder with 16 descriptors",
     "registry": [vc_value("10.0", DEEP_VC + "\\")], "drive_c": {DEEP_VC_TREE + "/lib/": None},
     "product": dict(PRODUCT, **{"CPP/Lib VS2010/x64/v10.lib": "lib 2010 x64"}),
     "run": {"nofile": 16},
     "output": notice_cpp(2008) + header("Lib VS2010", "CPP\\Lib VS2010", DEEP_VC + "\\lib")
     + copied("v10.lib")
     + header("x64", "CPP\\Lib VS2010\\x64", DEEP_VC + "\\lib\\x64") + copied("v10.lib")
     + header("Include", "CPP\\Include", DEEP_VC + "\\include") + copied("p.h")
     + AFTER_THE_COPIES,
     "status": 0,
     "after": dict({"/".join(DEEP_VC_TREE.split("/")[:k]): None for k in range(1, 6)},
                   **{DEEP_VC_TREE + "/lib": None, DEEP_VC_TREE + "/lib/v10.lib": "lib 2010",
                      DEEP_VC_TREE + "/lib/x64": None,
                      DEEP_VC_TREE + "/lib/x64/v10.lib": "lib 2010 x64",
                      DEEP_VC_TREE + "/include": None,
                      DEEP_VC_TREE + "/include/p.h": "header"})},
]

# A tree that fits below the product folder but whose copy, below a longer
# environment folder, outgrows the longest path the system takes.
LONG_NAME = "n" * 200
LONG_DEPTH = 19
PADS = ["p" * 200, "q" * 200, "r" * 200]
PADDED = "C:\\" + "\\".join(PADS) + "\\"


def long_source(ws):
    fd = os.open(os.path.join(ws.product, "CPP", "Include"), os.O_RDONLY)
    for _ in range(LONG_DEPTH):
        os.mkdir(LONG_NAME, dir_fd=fd)
        inner = os.open(LONG_NAME, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
    with open(os.open("deep.h", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
        f.write("deep")
    os.close(fd)


def long_failing_level(ws):
    """The first level whose destination is too long for the system."""
    base = ws.prefix + "/dosdevices/c:/" + "/".join(PADS) + "/include"
    level = 0
    while len(base + ("/" + LONG_NAME) * level) < PATH_MAX:
        level += 1
    assert level <= LONG_DEPTH, "the source tree must reach the failing level"
    return level


def long_output(ws):
    level = long_failing_level(ws)
    return (notice_cpp(2008) + header("Lib VS2010", "CPP\\Lib VS2010", PADDED + "lib")
            + copied("v10.lib")
            + nested_headers(level, LONG_NAME, "CPP\\Include", PADDED + "include")
            + error("creating directory", 206))


def long_after(ws):
    top = "/".join(PADS)
    tree = {"/".join(PADS[:i + 1]): None for i in range(len(PADS))}
    tree.update({top + "/lib": None, top + "/lib/v10.lib": "lib 2010", top + "/include": None})
    tree.update(folders(top + "/include", LONG_NAME, long_failing_level(ws) - 1))
    return tree


TOO_LONG = {
    "name": "a copy whose path grows longer than the system allows",
    "registry": [vc_value("10.0", PADDED)], "drive_c": {"/".join(PADS) + "/lib/": None},
    "setup": long_source, "output": long_output, "status": 1, "after": long_after,
}

# Names that are legal but unusual. Windows lists them by their upper-cased
# UTF-16 units: space, dot, letters, then the accented and CJK characters.
NAME_255 = "a" * 251 + ".lib"
NAME_255_UTF8 = "\u00e9" * 126 + "xyz"
ODD_NAMES = {
    "CPP/Include/with space.h": "spaced",
    "CPP/Include/ leading space.h": "leading",
    "CPP/Include/.hidden.h": "hidden",
    "CPP/Include/.dotfolder/inside.h": "not copied",
    "CPP/Include/\u00fcn\u00efc\u00f6d\u00e9.h": "accents",
    "CPP/Include/\u65e5\u672c\u8a9e.h": "cjk",
    "CPP/Include/" + NAME_255: "255 bytes",
    "CPP/Include/" + NAME_255_UTF8: "255 bytes of UTF-8",
    "CPP/Include/sub dir/file in sub dir.h": "in sub dir",
}
NAMES = {
    "name": "names with spaces, UTF-8, leading dots and 255 bytes",
    "product": dict(PRODUCT, **ODD_NAMES),
    "output": LIB_COPIED + INCLUDE_HEADER + copied(" leading space.h") + copied(".hidden.h")
    + copied(NAME_255) + copied("p.h")
    + header("sub dir", "CPP\\Include\\sub dir", "C:\\VC10\\include\\sub dir")
    + copied("file in sub dir.h") + copied("with space.h") + copied(NAME_255_UTF8)
    + copied("\u00fcn\u00efc\u00f6d\u00e9.h") + copied("\u65e5\u672c\u8a9e.h")
    + AFTER_THE_COPIES,
    "status": 0,
    "after": dict(INSTALLED_TREE, **{"VC10/include/sub dir": None},
                  **{"VC10/include/" + path[len("CPP/Include/"):]: content
                     for path, content in ODD_NAMES.items() if ".dotfolder" not in path}),
}

# Names that differ only in letter case are one name on Windows. Equal
# upper-cased names list by their bytes: "Data" before "data".
CASE_CLASHES = [
    {"name": "a folder and a file whose names differ in case only",
     "product": dict(PRODUCT, **{"CPP/Include/Data/x.h": "x", "CPP/Include/data": "file"}),
     "output": LIB_COPIED + INCLUDE_HEADER
     + header("Data", "CPP\\Include\\Data", "C:\\VC10\\include\\Data") + copied("x.h")
     + error("copying file", 5),
     "status": 1,
     "after": {"VC10": None, "VC10/lib": None, "VC10/lib/v10.lib": "lib 2010",
               "VC10/include": None, "VC10/include/Data": None, "VC10/include/Data/x.h": "x"}},
    {"name": "a file and a folder whose names differ in case only",
     "product": dict(PRODUCT, **{"CPP/Include/Data": "file", "CPP/Include/data/x.h": "x"}),
     "output": LIB_COPIED + INCLUDE_HEADER + copied("Data")
     + header("data", "CPP\\Include\\data", "C:\\VC10\\include\\data")
     + error("copying file", 3),
     "status": 1,
     "after": {"VC10": None, "VC10/lib": None, "VC10/lib/v10.lib": "lib 2010",
               "VC10/include": None, "VC10/include/Data": "file"}},
    {"name": "two files whose names differ in case only",
     "product": dict(PRODUCT, **{"CPP/Include/README.TXT": "upper", "CPP/Include/Readme.txt":
                                 "mixed"}),
     "output": LIB_COPIED + INCLUDE_HEADER + copied("p.h") + copied("README.TXT")
     + copied("Readme.txt") + AFTER_THE_COPIES,
     "status": 0,
     "after": dict(INSTALLED_TREE, **{"VC10/include/README.TXT": "mixed"})},
]

LINKS = [
    SELF_LOOP,
    {"name": "two symbolic links that lead to each other",
     "setup": steps(symlink("CPP/Include/a", "b"), symlink("CPP/Include/b", "a")),
     "output": LIB_COPIED + INCLUDE_HEADER + error("copying file", 1921), "status": 1,
     "after": EMPTY_INCLUDE},
    # A link that leads nowhere is left out of the listing, as Wine leaves
    # it out: the rest is installed.
    {"name": "a symbolic link to a missing file",
     "setup": symlink("CPP/Include/gone.h", "missing.h"),
     "output": INSTALLED, "status": 0, "after": INSTALLED_TREE},
]


# The environment's folder is the product's own: each file would be copied
# onto itself. Wine's drive Z: leads to the whole Unix tree.
def registry_of(values_of):
    def setup(ws):
        ws.link_drive_z()
        ws.write_registry_values(values_of(ws))
    return setup


def product_folder(relative):
    return lambda ws: windows_path(ws.product) + relative


SELF_PRODUCT = dict(PRODUCT, **{"DBP/Help/p.html": "help",
                                "DBP/Compiler/plugins-user/P.dll": "plugin",
                                "NET/P.Net.dll": "assembly"})


def nesting_level(ws):
    """The first level of include\\include\\... that is too long to create.
    The layer reaches the drives through the prefix it holds open, by that
    descriptor's entry in /proc (number 256, above the numbers files take,
    under the usual limit on open descriptors)."""
    base = "/proc/self/fd/256/dosdevices/z:" + ws.product + "/CPP/Include/include"
    level = 0
    while len(base + "/include" * level) < PATH_MAX:
        level += 1
    return level


def nesting_output(ws):
    own = windows_path(ws.product)
    return (notice_cpp(2008)
            + header("Lib VS2010", "CPP\\Lib VS2010", own + "\\CPP\\Include\\lib")
            + copied("v10.lib")
            + nested_headers(nesting_level(ws), "include", "CPP\\Include",
                             own + "\\CPP\\Include\\include")
            + error("creating directory", 206))


SELF_DESTINATION = [
    {"name": "DarkBASIC Pro's folder is the product's DBP folder",
     "setup": registry_of(lambda ws: [dbp_value(product_folder("\\DBP")(ws))]),
     "output": lambda ws: (notice_cpp(2008) + notice_cpp(2010) + notice_cpp(2012)
                           + header("DBP", "DBP", product_folder("\\DBP")(ws))
                           + header("Compiler", "DBP\\Compiler",
                                    product_folder("\\DBP\\Compiler")(ws))
                           + header("plugins-user", "DBP\\Compiler\\plugins-user",
                                    product_folder("\\DBP\\Compiler\\plugins-user")(ws))
                           + error("copying file", 32)),
     "status": 1, "after": {}},
    {"name": "the .NET folder is the product's NET folder",
     "setup": registry_of(lambda ws: [net_value(product_folder("\\NET")(ws))]),
     "output": lambda ws: (notice_cpp(2008) + notice_cpp(2010) + notice_cpp(2012) + NOTICE_DBP
                           + header("NET", "NET", product_folder("\\NET")(ws))
                           + error("copying file", 32)),
     "status": 1, "after": {}},
    {"name": "the Visual C++ folder lies inside the product's include folder",
     "setup": registry_of(
         lambda ws: [vc_value("10.0", product_folder("\\CPP\\Include\\")(ws))]),
     "product": dict(SELF_PRODUCT, **{"CPP/Include/lib/": None}),
     "output": nesting_output, "status": 1, "after": {}, "source": "grows"},
]
for case in SELF_DESTINATION:
    case.setdefault("product", SELF_PRODUCT)
    case["drive_c"] = {}

ODD_TREES = (LINKS + [DEEP_TREE, TOO_LONG, NAMES] + DESCRIPTOR_LIMITS + CASE_CLASHES
             + SELF_DESTINATION)
for case in ODD_TREES:
    case.setdefault("registry", VC10)
    case.setdefault("product", PRODUCT)
    case.setdefault("drive_c", {"VC10/lib/": None})
