#!/usr/bin/env bash
# check_doc_headings.sh FILE...
# No heading repeats within one Markdown document: a repeated heading is a
# subject said twice (or two subjects one name hides), and its second anchor
# cannot be linked to.  Lines inside fenced code blocks are not headings.
set -uo pipefail

status=0
for file in "$@"; do
  if [ ! -f "$file" ]; then
    echo "FAIL: $file does not exist"; status=1; continue
  fi
  repeated=$(awk '
    /^```/ { fenced = !fenced; next }
    !fenced && /^#+ / { print }
  ' "$file" | sort | uniq -d)
  if [ -n "$repeated" ]; then
    echo "FAIL: $file repeats these headings:"; echo "$repeated"; status=1
  else
    echo "$file: every heading once"
  fi
done
exit $status
