#!/usr/bin/env bash
# deps/install.sh PURPOSE...: installs the Debian packages those purposes
# need (deps/debian-packages.txt) that are not installed yet.  As root it
# runs apt-get itself (after apt-get update); otherwise through `sudo -n`
# when that is allowed without a password; otherwise it stops, printing the
# one command to run.  Nothing missing: silent, status 0.
#   deps/install.sh --list PURPOSE...   prints the packages, one line
set -euo pipefail

list_file="$(dirname "$0")/debian-packages.txt"
usage() {
  echo "usage: $0 [--list] PURPOSE..." >&2
  echo "purposes: $(sed -n 's/^\([a-z0-9-]*\):.*/\1/p' "$list_file" | tr '\n' ' ')" >&2
  exit 2
}

list_only=false
if [ "${1:-}" = "--list" ]; then
  list_only=true
  shift
fi
[ $# -gt 0 ] || usage

packages=()
for purpose in "$@"; do
  line=$(grep -E "^${purpose}:" "$list_file" || true)
  if [ -z "$line" ]; then
    echo "$0: no purpose \"$purpose\" in $list_file" >&2
    usage
  fi
  read -r -a these <<<"${line#*:}"
  packages+=("${these[@]}")
done
# Each package once, in the order of the list.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk 'NF && !seen[$0]++')

if $list_only; then
  echo "${packages[*]}"
  exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "$0: not a Debian system (no dpkg-query); this needs the equivalents of: ${packages[*]}" >&2
  exit 0
fi

# A package of this machine's architecture, or of none (Architecture: all);
# one installed only for another architecture (cross builds) does not count.
native=$(dpkg --print-architecture)
installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1:$native" 2>/dev/null) ||
    status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || true
  [ "$status" = "install ok installed" ]
}
missing=()
for pkg in "${packages[@]}"; do
  case "$pkg" in
    *:*) status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
         [ "$status" = "install ok installed" ] || missing+=("$pkg") ;;
    *) installed "$pkg" || missing+=("$pkg") ;;
  esac
done
[ ${#missing[@]} -gt 0 ] || exit 0

apt_install=(apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}")
apt_update=(apt-get -o DPkg::Lock::Timeout=600 update)
if [ "$(id -u)" -eq 0 ]; then
  echo "installing for $*: ${missing[*]}"
  "${apt_update[@]}"
  DEBIAN_FRONTEND=noninteractive "${apt_install[@]}"
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  echo "installing for $* (sudo): ${missing[*]}"
  sudo -n "${apt_update[@]}"
  sudo -n env DEBIAN_FRONTEND=noninteractive "${apt_install[@]}"
else
  echo "missing Debian packages for $*: ${missing[*]}" >&2
  echo "install them, then run this again:" >&2
  echo "  sudo apt-get update && sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
