# shellcheck shell=bash
# The tools the Windows tests need, checked in one place and installed
# through packages.sh. Sourced by scripts/test-windows,
# scripts/test-windows-scenarios and tests/release/reproducible.sh after
# they set windows_tools_name (the prefix of every message), with
# scripts/lib/steps.sh, which tells an enclosing step that a run was
# skipped.
#
#   windows_tools_ensure TOOL...  every TOOL there, installing what is
#                                 missing when run as root; one still
#                                 missing fails the caller under CI=true
#                                 and skips it (exit 0), loudly, elsewhere.
#                                 TOOL is a command, or wine64, wine32 (the
#                                 32-bit loader of wine32:i386), googletest.
#   windows_tools_ensure_i386 DIR this machine runs 32-bit (i386) programs:
#                                 natively, or else through qemu-user 10
#                                 registered for i386 with binfmt_misc;
#                                 neither fails under CI=true and skips
#                                 elsewhere. DIR holds the probe program.
#   windows_tools_wine32_runs DIR a 32-bit Windows program runs under Wine
#                                 in $WINEPREFIX and gives its exit status.
#
# QEMU_I386 names a qemu-i386 (version 10 or later) to register instead of
# installing one.

windows_tools_name=${windows_tools_name:-windows-tools}

# Every package either script needs, installed as one set. wine32:i386 runs
# the release, a 32-bit program; its architecture is added first.
windows_tools_packages=(cmake ninja-build g++ python3 util-linux googletest
  gcc-mingw-w64-i686 g++-mingw-w64-i686 gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64
  wine wine64 wine32:i386)

windows_tools_say() { echo "$windows_tools_name: $*"; }

windows_tools_lib=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=scripts/lib/packages.sh
source "$windows_tools_lib/packages.sh"
packages_say() { windows_tools_say "$@"; }
# shellcheck source=scripts/lib/wine.sh
source "$windows_tools_lib/wine.sh"

# Stops the caller: a failure under CI, a skip elsewhere.
windows_tools_give_up() {
  if [[ "${CI:-}" == true ]]; then
    windows_tools_say "FAILED: $*" >&2
    exit 1
  fi
  windows_tools_say "SKIPPED: $*" >&2
  steps_skipped
  exit 0
}

# The names of the tools that are not there, on one line.
windows_tools_missing() {
  local tool absent=()
  for tool in "$@"; do
    case $tool in
      wine64) find_wine64 >/dev/null || absent+=(wine64) ;;
      wine32) [[ -x /usr/lib/wine/wine ]] || absent+=(wine32) ;;
      googletest) [[ -f /usr/src/googletest/CMakeLists.txt ]] || absent+=(googletest) ;;
      *) command -v "$tool" >/dev/null || absent+=("$tool") ;;
    esac
  done
  echo "${absent[*]}"
}

windows_tools_install() {
  packages_install --no-install-recommends -- "${windows_tools_packages[@]}"
}

windows_tools_ensure() {
  local missing
  missing=$(windows_tools_missing "$@")
  if [[ -n "$missing" ]] && packages_can_install; then
    windows_tools_say "installing MinGW-w64, Wine and GoogleTest (missing: $missing)"
    windows_tools_install || windows_tools_say "apt-get could not install them" >&2
    missing=$(windows_tools_missing "$@")
  fi
  [[ -z "$missing" ]] || windows_tools_give_up "missing $missing"
}

# --- 32-bit programs ---------------------------------------------------------

# True when an i386 program runs here: a static 96-byte i386 Linux program
# whose whole code is exit(42) must end with status 42.
windows_tools_i386_runs() {
  local probe=$1/i386-probe status=0
  # ELF header, one loadable segment, then mov ebx,42; mov eax,1; int 0x80.
  local elf='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  elf+='\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
  elf+='\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00'
  elf+='\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'
  elf+='\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'
  elf+='\xbb\x2a\x00\x00\x00\xb8\x01\x00\x00\x00\xcd\x80'
  # shellcheck disable=SC2059  # the escapes are the point
  printf "$elf" >"$probe"
  chmod +x "$probe"
  "$probe" 2>/dev/null || status=$?
  rm -f "$probe"
  ((status == 42))
}

# The major version of a qemu-i386, or 0.
windows_tools_qemu_major() {
  local version
  version=$("$1" --version 2>/dev/null | sed -n '1s/.*version \([0-9]*\)\..*/\1/p')
  echo "${version:-0}"
}

# A qemu-i386 of version 10 or later: QEMU_I386, the installed one, or
# qemu-user installed now. On Debian 12 that is the one from
# bookworm-backports: bookworm's own 7.2 cannot start Wine ("failed to map
# the shared user data").
windows_tools_find_qemu() {
  local qemu=${QEMU_I386:-}
  [[ -n "$qemu" ]] || qemu=$(command -v qemu-i386 || true)
  if [[ -n "$qemu" ]] && (($(windows_tools_qemu_major "$qemu") >= 10)); then
    echo "$qemu"
    return 0
  fi
  packages_can_install || return 1
  local suite=()
  if grep -qs '^VERSION_CODENAME=bookworm$' /etc/os-release; then
    if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
      echo "deb http://deb.debian.org/debian bookworm-backports main" \
        >/etc/apt/sources.list.d/bookworm-backports.list
    fi
    suite=(-t bookworm-backports)
  fi
  windows_tools_say "installing qemu-user ${suite[*]}" >&2
  packages_install --no-install-recommends "${suite[@]}" -- qemu-user >&2 || return 1
  qemu=$(command -v qemu-i386) || return 1
  (($(windows_tools_qemu_major "$qemu") >= 10)) || return 1
  echo "$qemu"
}

# Registers qemu-i386 as the interpreter of i386 programs with binfmt_misc,
# as Debian's qemu-user-binfmt does for i386 alone: the F flag opens it at
# registration, P keeps each program's own name.
windows_tools_register_qemu() {
  local qemu binfmt=/proc/sys/fs/binfmt_misc
  qemu=$(windows_tools_find_qemu) || return 1
  if [[ ! -e $binfmt/register ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || return 1
  fi
  # An earlier registration under this name (perhaps another interpreter)
  # goes first.
  [[ ! -e $binfmt/qemu-i386 ]] || echo -1 >"$binfmt/qemu-i386" || return 1
  local magic='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  local mask='\xff\xff\xff\xff\xff\xfe\xfe\xfc\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  # qemu takes the P flag's extra argument when its name ends in -binfmt-P.
  local interpreter flags=POF
  interpreter=$(realpath -s "$(dirname "$qemu")/../libexec/qemu-binfmt/i386-binfmt-P")
  if [[ ! -x "$interpreter" ]]; then
    interpreter=$qemu
    flags=F
  fi
  printf ':qemu-i386:M::%s:%s:%s:%s' "$magic" "$mask" "$interpreter" "$flags" \
    >"$binfmt/register" || return 1
  windows_tools_say "registered $qemu ($("$qemu" --version | head -n 1)) for i386 programs"
}

windows_tools_ensure_i386() {
  if windows_tools_i386_runs "$1"; then
    windows_tools_say "this machine runs 32-bit programs"
    return 0
  fi
  windows_tools_say "this machine does not run 32-bit (i386) programs; trying qemu-user"
  if windows_tools_register_qemu && windows_tools_i386_runs "$1"; then
    windows_tools_say "32-bit programs run through qemu-user"
    return 0
  fi
  windows_tools_give_up "this machine runs no 32-bit (i386) program, natively or through" \
    "qemu-user 10 registered with binfmt_misc (which needs root and a kernel that lets it" \
    "mount binfmt_misc): the 32-bit release cannot be tested"
}

# A 32-bit Windows console program that returns 42, run under Wine in
# $WINEPREFIX through scripts/wine-run.
windows_tools_wine32_runs() {
  local probe=$1/wine32-probe status=0
  printf 'int main(void) { return 42; }\n' >"$probe.c"
  i686-w64-mingw32-gcc -O2 -s -o "$probe.exe" "$probe.c" || return 1
  "$windows_tools_lib/../wine-run" "$probe.exe" </dev/null >/dev/null 2>&1 || status=$?
  rm -f "$probe.c" "$probe.exe"
  ((status == 42))
}
