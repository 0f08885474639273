# shellcheck shell=bash
# Where Wine's programs are: the one place that knows. Sourced by
# scripts/wine-run and scripts/lib/windows-tools.sh; run as a program by
# tests/support/sandbox.py:
#
#   bash scripts/lib/wine.sh wine64|wineserver   prints the path, or fails
#
#   find_wine64       the 64-bit loader: wine64 on PATH, else Debian's
#                     /usr/lib/wine/wine64.
#   find_wineserver   the Wine server that belongs to that loader: the one
#                     beside it, else wineserver on PATH.

find_wine64() {
  command -v wine64 || { [[ -x /usr/lib/wine/wine64 ]] && echo /usr/lib/wine/wine64; }
}

find_wineserver() {
  local wine64 beside
  wine64=$(find_wine64) || return 1
  beside=$(dirname "$(readlink -f "$wine64")")/wineserver
  if [[ -x "$beside" ]]; then echo "$beside"; else command -v wineserver; fi
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  case ${1:-} in
    wine64) find_wine64 ;;
    wineserver) find_wineserver ;;
    *) echo "usage: $0 wine64|wineserver" >&2; exit 2 ;;
  esac
fi
