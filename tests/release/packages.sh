#!/usr/bin/env bash
# Makes the release packages with scripts/package, into a scratch folder,
# and checks them:
#   - the zip holds exactly <folder>/installer.exe, the same bytes as
#     build/win32/installer.exe (the file the release inspection checks),
#     and <folder>/SHIPPING.txt: packaging/SHIPPING.txt with the version
#     filled in and Windows line ends; the .exe passes the release
#     inspection;
#   - each Debian package lists exactly the files, modes and owners below;
#     unpacked together they are, byte for byte and mode for mode, what the
#     install rules install (`cmake --install build/linux --prefix /usr`);
#   - their control fields: names, version, sections, the program's
#     Depends (from dpkg-shlibdeps) and the -dbgsym package's;
#   - the packaged program is stripped, keeps the build's build ID and
#     names its debugging file, which holds the debugging information;
#     docs, changelog and manual page are the sources';
#   - the packaged program installs the sample product (examples/product)
#     into a sandbox prefix with the same output, exit status and files as
#     build/linux/installer;
#   - lintian reports no error on either package;
#   - SHA256SUMS lists the three packages and matches them.
#
#   tests/release/packages.sh
#
# Run as root, missing tools are installed. The last line is a summary;
# the exit status is 1 when a check fails.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$source_dir"
say() { echo "packages: $*"; }
# shellcheck source=scripts/lib/packages.sh
source scripts/lib/packages.sh
# shellcheck source=scripts/lib/steps.sh
source scripts/lib/steps.sh
packages_say() { say "$@"; }

packages=(lintian unzip binutils binutils-mingw-w64-i686 python3)
packages_ensure --no-install-recommends -- "${packages[@]}" || {
  say "FAILED: missing packages"
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/packages-XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$work/packages
OUT_DIR=$out scripts/package

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/linux/CMakeCache.txt)
arch=$(dpkg --print-architecture)
name=devfiles-installer
folder=$name-$version-win32
zip=$out/$folder.zip
deb=$out/${name}_${version}_$arch.deb
dbgsym=$out/$name-dbgsym_${version}_$arch.deb
build_id=$(readelf --notes build/linux/installer | sed -n 's/^ *Build ID: //p')
say "version $version, $arch, build ID $build_id"

checks=0
failures=()
# check NAME COMMAND...: runs the command; its output is shown when it fails.
check() {
  local label=$1 status=0
  shift
  checks=$((checks + 1))
  "$@" >"$work/check.log" 2>&1 || status=$?
  if ((status == 0)); then
    say "ok: $label"
  else
    failures+=("$label")
    say "FAILED: $label"
    sed 's/^/    /' "$work/check.log"
  fi
}

# --- The zip -----------------------------------------------------------------

zip_listing() {
  diff -u <(printf '%s\n' "$folder/installer.exe" "$folder/SHIPPING.txt") \
          <(unzip -Z1 "$zip")
}
zip_program() {
  unzip -p "$zip" "$folder/installer.exe" >"$work/installer.exe"
  cmp "$work/installer.exe" build/win32/installer.exe
}
zip_text() {
  sed -e "s/@PROJECT_VERSION@/$version/g" -e 's/$/\r/' packaging/SHIPPING.txt >"$work/expected.txt"
  unzip -p "$zip" "$folder/SHIPPING.txt" | cmp - "$work/expected.txt"
}
zip_inspected() {
  bash tests/inspect_release.sh "$work/installer.exe" i686-w64-mingw32-objdump
}
check "zip holds installer.exe and SHIPPING.txt, nothing else" zip_listing
check "zip's installer.exe is build/win32/installer.exe" zip_program
check "zip's SHIPPING.txt: the text, version filled in, CRLF" zip_text
check "zip's installer.exe passes the release inspection" zip_inspected

# --- The Debian packages: contents -------------------------------------------

# Mode, owner and path (and a link's target) of each entry.
listing() {
  dpkg-deb -c "$1" | awk '{line = $1 " " $2; for (i = 6; i <= NF; i++) line = line " " $i; print line}'
}
deb_listing() {
  diff -u - <(listing "$deb") <<TEXT
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/$name
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/$name/
-rw-r--r-- root/root ./usr/share/doc/$name/README.md
-rw-r--r-- root/root ./usr/share/doc/$name/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/$name/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/$name.1.gz
TEXT
}
dbgsym_listing() {
  diff -u - <(listing "$dbgsym") <<TEXT
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/debug/
drwxr-xr-x root/root ./usr/lib/debug/.build-id/
drwxr-xr-x root/root ./usr/lib/debug/.build-id/${build_id:0:2}/
-rw-r--r-- root/root ./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
lrwxrwxrwx root/root ./usr/share/doc/$name-dbgsym -> $name
TEXT
}
unpacked=$work/unpacked
staged=$work/staged
dpkg-deb -x "$deb" "$unpacked"
dpkg-deb -x "$dbgsym" "$unpacked"
DESTDIR=$staged cmake --install build/linux --prefix /usr >/dev/null
tree_of() { (cd "$1" && find . -printf '%M %P %l\n' | LC_ALL=C sort -k2); }
install_rules() {
  diff -u <(tree_of "$staged") <(tree_of "$unpacked") &&
  diff -r --no-dereference "$staged" "$unpacked"
}
check "$name package lists the program, docs and manual page" deb_listing
check "$name-dbgsym package lists the debugging file" dbgsym_listing
check "both packages hold what cmake --install installs" install_rules

# --- Control fields ----------------------------------------------------------

fields() {
  dpkg-deb -f "$1" Package Version Architecture Section Priority Suggests
}
deb_fields() {
  diff -u - <(fields "$deb") <<TEXT
Package: $name
Version: $version
Architecture: $arch
Section: utils
Priority: optional
Suggests: wine
TEXT
}
deb_depends() {
  # The libraries the program links: the C library, GCC's and C++'s
  # runtimes, each with a version.
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  [[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\),\ libgcc-s1\ \(\>=\ [0-9.]+\),\ libstdc\+\+6\ \(\>=\ [0-9.]+\)$ ]]
}
dbgsym_fields() {
  diff -u - <(fields "$dbgsym"; dpkg-deb -f "$dbgsym" Depends) <<TEXT
Package: $name-dbgsym
Version: $version
Architecture: $arch
Section: debug
Priority: optional
$name (= $version)
TEXT
}
check "$name control fields" deb_fields
check "$name depends on libc6, libgcc-s1 and libstdc++6" deb_depends
check "$name-dbgsym control fields" dbgsym_fields

# --- The program and its debugging file --------------------------------------

program=$unpacked/usr/bin/$name
debug_file=$unpacked/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
stripped() {
  local sections
  sections=$(readelf -S --wide "$program" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p')
  echo "$sections"
  ! grep -qE '^\.(symtab|debug_)' <<<"$sections"
}
same_build_id() {
  diff -u <(echo "Build ID: $build_id") <(readelf --notes "$program" | sed -n 's/^ *\(Build ID: \)/\1/p')
}
names_debug_file() {
  # .gnu_debuglink: the file's name, then padding and a CRC-32.
  objcopy --dump-section .gnu_debuglink="$work/debuglink" "$program" "$work/program.copy"
  diff -u <(echo "${build_id:2}.debug") <(tr '\0' '\n' <"$work/debuglink" | head -n 1)
}
debug_information() {
  readelf -S --wide "$debug_file" | grep -E ' \.debug_info ' &&
  readelf -S --wide "$debug_file" | grep -E ' \.symtab ' &&
  diff -u <(echo "Build ID: $build_id") <(readelf --notes "$debug_file" | sed -n 's/^ *\(Build ID: \)/\1/p')
}
docs() {
  local doc=$unpacked/usr/share/doc/$name
  cmp README.md "$doc/README.md" &&
  cmp packaging/debian/copyright "$doc/copyright" &&
  zcat "$doc/changelog.gz" | cmp packaging/debian/changelog - &&
  zcat "$unpacked/usr/share/man/man1/$name.1.gz" |
    cmp <(sed "s/@PROJECT_VERSION@/$version/g" packaging/$name.1) - &&
  head -n 1 packaging/debian/changelog | grep -F "$name ($version) "
}
check "$name is stripped" stripped
check "$name keeps the build's build ID" same_build_id
check "$name names its debugging file in .gnu_debuglink" names_debug_file
check "the debugging file holds the debugging information, same build ID" debug_information
check "README, copyright, changelog (newest entry: $version) and manual page" docs

# The sample product's C++ and .NET folders into a sandbox prefix where
# Visual C++ 2010 and the .NET folder are registered; the packaged program
# and the build's each run on a sandbox of their own.
sandbox() {
  local drive=$1/drive_c
  mkdir -p "$drive/Tools/C++ 2010/VC/lib" "$drive/Tools/Assemblies"
  python3 tests/support/sandbox.py prefix "$1/prefix" "$drive" - <<'VALUES'
[
  {"key": "SOFTWARE\\Microsoft\\.NETFramework\\v2.0.50727\\AssemblyFoldersEx\\Public Assemblies 9",
   "name": null, "data": "C:\\Tools\\Assemblies\\Public"},
  {"key": "SOFTWARE\\Microsoft\\VisualStudio\\SxS\\VC7", "name": "10.0",
   "data": "C:\\Tools\\C++ 2010\\VC\\"}
]
VALUES
}
run_in_sandbox() {  # program, sandbox
  local status=0
  (cd examples/product &&
    printf '\n' | env -u COMSPEC WINEPREFIX="$2/prefix" "$1" >"$2.out" 2>&1) || status=$?
  echo "exit status $status" >>"$2.out"
}
same_run() {
  sandbox "$work/packaged" && sandbox "$work/built" &&
  run_in_sandbox "$program" "$work/packaged" &&
  run_in_sandbox "$source_dir/build/linux/installer" "$work/built" &&
  cat "$work/packaged.out" &&
  cmp "$work/built.out" "$work/packaged.out" &&
  grep -qx 'exit status 0' "$work/packaged.out" &&
  diff -r "$work/built/drive_c" "$work/packaged/drive_c" &&
  # The copies happened: a header in the include folder, the assembly in
  # the public-assemblies folder (made by the run).
  cmp examples/product/CPP/Include/widget.h \
      "$work/packaged/drive_c/Tools/C++ 2010/VC/include/widget.h" &&
  cmp examples/product/NET/Widget.Net.dll "$work/packaged/drive_c/Tools/Assemblies/Public/Widget.Net.dll"
}
check "$name installs the sample product as build/linux/installer does" same_run

# --- lintian -------------------------------------------------------------------

say "lintian --display-info on both packages:"
status=0
lintian --fail-on error --display-info "$deb" "$dbgsym" >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/    /' || true
checks=$((checks + 1))
if ((status == 0)) && ! grep -q '^E: ' "$work/lintian.log"; then
  say "ok: lintian reports no error"
else
  failures+=("lintian")
  say "FAILED: lintian reports errors (status $status)"
fi

# --- SHA256SUMS ----------------------------------------------------------------

sums() {
  diff -u <(printf '%s\n' "$(basename "$zip")" "$(basename "$dbgsym")" "$(basename "$deb")" |
              LC_ALL=C sort) \
          <(awk '{print $2}' "$out/SHA256SUMS" | LC_ALL=C sort) &&
  (cd "$out" && sha256sum --strict -c SHA256SUMS)
}
check "SHA256SUMS lists the three packages and matches them" sums

if ((${#failures[@]})); then
  summary_line "FAILED ${#failures[@]} of $checks checks: ${failures[*]}"
  exit 1
fi
summary_line "passed; $checks checks; zip $(stat -c %s "$zip") bytes," \
  "deb $(stat -c %s "$deb") bytes, dbgsym $(stat -c %s "$dbgsym") bytes"
