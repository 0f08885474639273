#!/usr/bin/env bash
# Checks that the programs build the same, byte for byte, wherever and
# whenever they are built: copies the source twice, into two folders of
# different names and lengths, builds each preset's program in the first
# copy, then again in the second (so each build runs at another time), and
# compares the two files of each program with cmp. Then CPack packages each
# build (the Debian packages, the zips) with the same SOURCE_DATE_EPOCH, and
# the packages are compared the same way.
#
#   tests/release/reproducible.sh               # presets linux, win32, win64
#   tests/release/reproducible.sh win32         # the release alone
#
# Only the `installer` target is built, without tests or benchmark. The
# copies hold the files git knows in this working tree (tracked ones and
# untracked ones not ignored, as they are now, uncommitted changes
# included); outside a git work tree, every file but build/. WORK_DIR
# (default: a new folder below TMPDIR or /tmp) holds both copies and is
# removed at the end unless KEEP_WORK=1. JOBS (default 2) is each build's
# parallelism.
#
# Tools: cmake, ninja, g++ and the i686 and x86_64 MinGW-w64 compilers
# (scripts/lib/windows-tools.sh), dpkg-shlibdeps and file for the Debian
# packages: run as root, missing ones are installed; one still missing
# fails the run under CI=true and skips it elsewhere. Exits 1 when a
# program or package differs between its two builds; the last line is a
# summary.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=${JOBS:-2}
presets=("$@")
((${#presets[@]})) || presets=(linux win32 win64)

windows_tools_name=reproducible
# shellcheck source=scripts/lib/windows-tools.sh
source "$source_dir/scripts/lib/windows-tools.sh"
# shellcheck source=scripts/lib/steps.sh
source "$source_dir/scripts/lib/steps.sh"
say() { windows_tools_say "$@"; }

tools=(cmake ninja)
for preset in "${presets[@]}"; do
  case $preset in
    linux) tools+=(g++ dpkg-shlibdeps file) ;;
    win32) tools+=(i686-w64-mingw32-g++ i686-w64-mingw32-windres) ;;
    win64) tools+=(x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres) ;;
    *) echo "usage: $0 [linux|win32|win64]..." >&2; exit 2 ;;
  esac
done
# CPack's Debian packages need dpkg-dev and file, which are not among the
# Windows tools' packages.
if [[ -n $(windows_tools_missing dpkg-shlibdeps file) ]] && packages_can_install; then
  say "installing dpkg-dev and file"
  packages_install -qq --no-install-recommends -- dpkg-dev file
fi
windows_tools_ensure "${tools[@]}"
# The packages' file times, the same for both copies.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

# The program file each preset builds, below the preset's build folder.
program_of() {
  case $1 in
    linux) echo build/linux/installer ;;
    *) echo "build/$1/installer.exe" ;;
  esac
}

work=${WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/reproducible-XXXXXX")}
cleanup() {
  if [[ "${KEEP_WORK:-}" == 1 ]]; then
    say "kept both copies in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# Copies the source tree into $1.
copy_source() {
  mkdir -p "$1"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" &&
      git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' file; do
        # A tracked file deleted in the working tree is not copied.
        [[ -e $file || -L $file ]] && printf '%s\0' "$file"
      done | tar --null -T - -cf -) | tar -xf - -C "$1"
  else
    (cd "$source_dir" && tar --exclude=./build -cf - .) | tar -xf - -C "$1"
  fi
}

# Builds preset $2's program in the copy at $1; the build's output goes to
# a log that is shown when it fails.
build() {
  local copy=$1 preset=$2 log=$1.$2.log
  if ! (cd "$copy" &&
        cmake --preset "$preset" -DINSTALLER_TESTS=OFF -DINSTALLER_BENCH=OFF &&
        cmake --build --preset "$preset" --target installer -j "$jobs" &&
        cpack --config "build/$preset/CPackConfig.cmake" -B "$copy/packages/$preset") \
        >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    say "FAILED: building or packaging $preset in $copy" >&2
    exit 1
  fi
}

# Two folders whose paths differ in name and in length.
copies=("$work/a" "$work/second-copy-of-the-source")
for copy in "${copies[@]}"; do
  copy_source "$copy"
  for preset in "${presets[@]}"; do
    say "building $preset in $copy"
    build "$copy" "$preset"
  done
done

same=0
compared=0
different=()
# compare LABEL PATH: the file at PATH in both copies.
compare() {
  local label=$1 first=${copies[0]}/$2 second=${copies[1]}/$2
  compared=$((compared + 1))
  if [[ ! -f $second ]]; then
    different+=("$label")
    say "DIFFERENT: $label $2 is missing from ${copies[1]}"
  elif cmp -s "$first" "$second"; then
    same=$((same + 1))
    say "same: $label $2, $(stat -c %s "$first") bytes," \
      "sha256 $(sha256sum "$first" | cut -d' ' -f1)"
  else
    different+=("$label")
    # How many bytes differ, and the first few of them (offset, octal bytes).
    say "DIFFERENT: $label $2 ($(stat -c %s "$first") and" \
      "$(stat -c %s "$second") bytes, $(cmp -l "$first" "$second" 2>/dev/null | wc -l)" \
      "bytes differ; first differences: offset, one byte, the other)"
    cmp -l "$first" "$second" 2>/dev/null | head -n 8 | sed 's/^/    /' || true
  fi
}
for preset in "${presets[@]}"; do
  compare "$preset" "$(program_of "$preset")"
done
for preset in "${presets[@]}"; do
  # The packages the first copy's CPack made; the second's must match.
  packages=$(find "${copies[0]}/packages/$preset" -maxdepth 1 -type f \
               \( -name '*.deb' -o -name '*.zip' \) | LC_ALL=C sort)
  if [[ -z $packages ]]; then
    different+=("$preset package")
    say "DIFFERENT: CPack made no package for $preset"
  fi
  while IFS= read -r package; do
    [[ -z $package ]] || compare "$preset package" "${package#"${copies[0]}"/}"
  done <<<"$packages"
done

if ((${#different[@]})); then
  summary_line "FAILED; differ between two builds: ${different[*]};" \
    "$same of $compared files the same"
  exit 1
fi
summary_line "passed; $same of $compared files (${#presets[@]} programs, their packages)" \
  "the same in two builds"
