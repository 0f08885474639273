#!/usr/bin/env bash
# Installs the Debian packages scripts/package made (build/packages, or
# OUT_DIR) on this machine with apt, runs the installed
# /usr/bin/devfiles-installer on the sample product (examples/product) in
# scripts/demo's sandbox prefix, and removes the packages again. The
# installed program must print the same output, give the same exit status
# and leave the same files as build/linux/installer run just before it in
# that sandbox (both runs replace what an earlier run installed).
#
#   scripts/package linux && tests/release/installed-package.sh
#
# Changes the system: needs root. scripts/check-fresh-debian runs it in a
# fresh Debian root file system. The last line is a summary.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$source_dir"
say() { echo "installed-package: $*"; }
# shellcheck source=scripts/lib/steps.sh
source scripts/lib/steps.sh
if [[ $(id -u) -ne 0 ]]; then
  say "FAILED: needs root (apt-get install)" >&2
  exit 1
fi

name=devfiles-installer
out=${OUT_DIR:-$source_dir/build/packages}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/linux/CMakeCache.txt)
arch=$(dpkg --print-architecture)
deb=$out/${name}_${version}_$arch.deb
dbgsym=$out/$name-dbgsym_${version}_$arch.deb
for file in "$deb" "$dbgsym"; do
  [[ -f $file ]] || { say "FAILED: no $file (run scripts/package first)" >&2; exit 1; }
done

# The sandbox prefix, made (and installed into once) by scripts/demo.
scripts/demo >/dev/null
sandbox=$source_dir/build/demo
work=$(mktemp -d "${TMPDIR:-/tmp}/installed-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs program $1 in examples/product on the sandbox; its output and exit
# status go to $2.out, the sandbox's files (path and SHA-256) to $2.files.
run() {
  local status=0
  (cd examples/product &&
    printf '\n' | env -u COMSPEC WINEPREFIX="$sandbox/prefix" "$1" >"$2.out" 2>&1) || status=$?
  echo "exit status $status" >>"$2.out"
  (cd "$sandbox/drive_c" && find . -type f -exec sha256sum {} + | LC_ALL=C sort -k2) >"$2.files"
}

say "apt-get install $(basename "$deb") $(basename "$dbgsym")"
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" "$dbgsym" >"$work/apt.log" 2>&1; then
  cat "$work/apt.log"
  summary_line "FAILED; apt-get could not install the packages"
  exit 1
fi
failed=0
installed=$(command -v $name || true)
if [[ $installed != /usr/bin/$name ]]; then
  say "FAILED: $name is not /usr/bin/$name on PATH (${installed:-none})"
  failed=1
fi

run "$source_dir/build/linux/installer" "$work/built"
run "/usr/bin/$name" "$work/installed"
sed 's/^/    /' "$work/installed.out"
if ! cmp "$work/built.out" "$work/installed.out"; then
  say "FAILED: the installed program's output differs from build/linux/installer's:"
  diff -u "$work/built.out" "$work/installed.out" || true
  failed=1
elif ! grep -qx 'exit status 0' "$work/installed.out"; then
  say "FAILED: the installed program did not end with status 0"
  failed=1
fi
if ! diff -u "$work/built.files" "$work/installed.files"; then
  say "FAILED: the installed program left other files than build/linux/installer"
  failed=1
fi

# Its debugging file is where a debugger looks for it by build ID.
build_id=$(readelf --notes "/usr/bin/$name" | sed -n 's/^ *Build ID: //p')
debug_file=/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
if [[ -z $build_id || ! -f $debug_file ]]; then
  say "FAILED: no debugging file for build ID ${build_id:-(none)}"
  failed=1
fi

say "apt-get remove $name-dbgsym $name"
if ! DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$name-dbgsym" "$name" >"$work/apt.log" 2>&1; then
  cat "$work/apt.log"
  say "FAILED: apt-get could not remove the packages"
  failed=1
fi
if [[ -e /usr/bin/$name || -e $debug_file ]]; then
  say "FAILED: removing the packages left /usr/bin/$name or $debug_file"
  failed=1
fi

if ((failed)); then
  summary_line "FAILED"
  exit 1
fi
summary_line "passed; installed, ran as build/linux/installer does" \
  "($(grep -c . "$work/installed.files") files in the sandbox), removed"
