# shellcheck shell=bash
# Debian packages, checked and installed in one way for every script.
# Sourced by scripts/demo, scripts/test, scripts/check-fresh-debian and
# scripts/lib/windows-tools.sh.
#
#   packages_missing PACKAGE...   the packages dpkg does not hold installed,
#                                 on one line (PACKAGE may be NAME:ARCH).
#   packages_can_install          true when this script may install: run as
#                                 root, with apt-get there.
#   packages_install [APT-OPTION...] -- PACKAGE...
#                                 apt-get update, then apt-get install -y
#                                 with the options, without questions; the
#                                 i386 architecture is added first when a
#                                 package is NAME:i386.
#   packages_ensure [APT-OPTION... --] PACKAGE...
#                                 every PACKAGE installed: the missing ones
#                                 are installed quietly as root (with the
#                                 apt-get options given), or named with
#                                 status 1 otherwise.
#
# Messages go through packages_say, which a script may define again after
# sourcing this file (to put its own name before them).

packages_say() { echo "$*"; }

packages_missing() {
  local package absent=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
      || absent+=("$package")
  done
  echo "${absent[*]}"
}

packages_can_install() {
  [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null
}

packages_install() {
  local options=() quiet=() package
  while (($#)) && [[ $1 != -- ]]; do
    options+=("$1")
    [[ $1 != -q && $1 != -qq ]] || quiet=("$1")
    shift
  done
  (($#)) && shift
  export DEBIAN_FRONTEND=noninteractive
  for package in "$@"; do
    if [[ $package == *:i386 && $(dpkg --print-architecture) == amd64 ]] \
      && ! dpkg --print-foreign-architectures | grep -qx i386; then
      packages_say "adding the i386 architecture (for $package)"
      dpkg --add-architecture i386
      break
    fi
  done
  apt-get update "${quiet[@]}" || return
  apt-get install -y "${options[@]}" "$@"
}

packages_ensure() {
  local options=() missing
  if [[ " $* " == *" -- "* ]]; then
    while [[ $1 != -- ]]; do
      options+=("$1")
      shift
    done
    shift
  fi
  missing=$(packages_missing "$@")
  [[ -n $missing ]] || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages (run as root to install them): $missing" >&2
    return 1
  fi
  packages_say "Installing: $missing"
  # shellcheck disable=SC2086  # one word a package
  packages_install -qq "${options[@]}" -- $missing
}
