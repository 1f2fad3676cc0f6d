#!/usr/bin/env bash
# make fuzz: runs every fuzz target for FUZZ_SECONDS (default 60) from the
# seed corpus.  New corpus entries and crash inputs stay in the build tree;
# a crash input worth keeping goes to fuzz/regressions/<target>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=build/fuzz
status=0
for target in codecs server_read client_read transport state_load; do
  corpus=$build/corpus/$target
  artifacts=$build/artifacts/$target/
  mkdir -p "$corpus" "$artifacts"
  cp -n fuzz/corpus/$target/* "$corpus"/ 2>/dev/null || true
  echo "== fuzz_$target for ${seconds}s"
  if ! "$build/bin/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus" 2>"$build/fuzz_$target.log"; then
    echo "fuzz_$target found a failure: see $build/fuzz_$target.log and $artifacts"
    status=1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$build/fuzz_$target.log" || true
done
exit $status
