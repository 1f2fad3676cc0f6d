#!/usr/bin/env bash
# The shipped systemd units load without a complaint from systemd-analyze,
# with ExecStart pointed at the server just built.
# Usage: verify_units.sh UNIT_DIR SERVER_BIN
set -euo pipefail
units=$1
server=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze (Debian package systemd) is not installed"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=.*|ExecStart=$server|" "$units/pwd-policy.service" >"$work/pwd-policy.service"
cp "$units/pwd-policy.socket" "$work/"
out=$(systemd-analyze verify --man=no "$work/pwd-policy.socket" "$work/pwd-policy.service" 2>&1)
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
grep -q '^ListenStream=/run/' "$work/pwd-policy.socket"
grep -q '^Type=notify$' "$work/pwd-policy.service"
echo "units verified"
