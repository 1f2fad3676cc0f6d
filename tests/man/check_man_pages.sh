#!/usr/bin/env bash
# check_man_pages.sh PAGE=PROGRAM...  (PROGRAM may be empty)
# Each page must render with man(1) --warnings (as lintian runs it) without
# a single message, and, when it documents a program, name every long
# option that the program's --help lists, with the same short forms.
set -uo pipefail

. "$(dirname "$0")/page_checks.sh"
status=0
for arg in "$@"; do
  page=${arg%%=*} program=${arg#*=}
  if [ ! -f "$page" ]; then
    echo "FAIL: $page was not built"; status=1; continue
  fi
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "FAIL: $page: man --warnings says:"; echo "$warnings"; status=1
  fi
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    grep -q "^$section\$" <<<"$text" || { echo "FAIL: $page has no $section"; status=1; }
  done
  if [ -z "$program" ]; then
    [ -n "$warnings" ] || echo "$page: renders cleanly"
    continue
  fi
  help=$("$program" --help 2>&1) || { echo "FAIL: $program --help failed"; status=1; }
  options=$(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
  [ -n "$options" ] || { echo "FAIL: no options found in $program --help"; status=1; }
  for option in $options; do
    if ! grep -qE -- "(^|[^a-z0-9-])${option}([^a-z0-9-]|\$)" <<<"$text"; then
      echo "FAIL: $page does not document $option (listed by $(basename "$program") --help)"
      status=1
    fi
  done
  # A short form the help pairs with a long one ("-c, --count") is paired
  # the same way on the page.
  pairs=$(grep -oE -- '^ +-[A-Za-z0-9], --[a-z][a-z0-9-]*' <<<"$help" | sed 's/^ *//')
  while IFS= read -r pair; do
    [ -n "$pair" ] || continue
    grep -qF -- "$pair" <<<"$text" ||
      { echo "FAIL: $page does not give \"$pair\" (as $(basename "$program") --help does)"; status=1; }
  done <<<"$pairs"
  [ -n "$warnings" ] || echo "$page: renders cleanly; checked $(wc -w <<<"$options") options of --help"
done
exit $status
