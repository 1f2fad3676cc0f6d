#!/usr/bin/env bash
# check_function_pages.sh MAN_DIR LIBRARY...
# Every symbol the built shared libraries export (functions and data, read
# from the libraries themselves, so that a new export without a page fails
# here) is reachable as `man 3 NAME` in the rendered pages of MAN_DIR; every
# section-3 page gives its errors and who owns what; pwd_policy(3) links
# every other section-3 page.
set -uo pipefail
man_dir=$1
shift

. "$(dirname "$0")/page_checks.sh"
if ! compgen -G "$man_dir/*.3.gz" >/dev/null; then
  echo "FAIL: no section-3 pages in $man_dir"; exit 1
fi
command -v nm >/dev/null || { echo "FAIL: nm is not installed (binutils)"; exit 1; }

tree=$(mktemp -d "${TMPDIR:-/tmp}/pwd_policy_man.XXXXXX")
trap 'rm -rf "$tree"' EXIT
mkdir "$tree/man3"
for page in "$man_dir"/*.3.gz; do
  cp -P "$page" "$tree/man3/"
done

status=0
checked=0
for lib in "$@"; do
  names=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort -u)
  [ -n "$names" ] || { echo "FAIL: $lib exports nothing"; status=1; }
  for name in $names; do
    checked=$((checked + 1))
    if ! MANPATH= man -M "$tree" -w 3 "$name" >/dev/null 2>&1; then
      echo "FAIL: $(basename "$lib") exports $name, and man 3 $name finds no page"
      status=1
    fi
  done
done
echo "man 3 NAME: checked $checked exported symbols"

# The overview's roff source without font changes: the rendered text may
# hyphenate a name at a line's end.
overview=$(zcat "$tree/man3/pwd_policy.3.gz" | sed 's/\\f[BIRP]//g')
for page in "$tree"/man3/*.3.gz; do
  [ -L "$page" ] && continue
  name=$(basename "$page" .3.gz)
  [ "$name" = pwd_policy ] && continue
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null)
  for section in ERRORS OWNERSHIP; do
    grep -q "^$section\$" <<<"$text" || { echo "FAIL: $name(3) has no $section"; status=1; }
  done
  grep -q "$name(3)" <<<"$overview" || { echo "FAIL: pwd_policy(3) does not link $name(3)"; status=1; }
  # Every name the page answers to is declared in its synopsis.
  synopsis=$(sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' <<<"$text")
  for link in "$tree"/man3/*.3.gz; do
    [ -L "$link" ] && [ "$(readlink "$link")" = "$name.3.gz" ] || continue
    alias=$(basename "$link" .3.gz)
    grep -qE "(^|[^a-z0-9_])${alias}([^a-z0-9_]|\$)" <<<"$synopsis" ||
      { echo "FAIL: $name(3) answers to $alias but its synopsis does not declare it"; status=1; }
  done
done
[ $status -eq 0 ] && echo "every section-3 page gives ERRORS and OWNERSHIP and is linked from pwd_policy(3)"
exit $status
