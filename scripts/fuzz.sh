#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang) and runs each for a bounded time on a copy
# of its seed corpus in fuzz/corpus/<target>/. Any crash fails the run. FUZZ_SECONDS per target
# (default 20). Prints each target's executions per second.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-20}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for corpus in fuzz/corpus/*/; do
  name="$(basename "$corpus")"
  bin="build/fuzz/fuzz/${name}_fuzzer"
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  cp -r "$corpus". "$work/$name/corpus/"
  if TMPDIR="$work/$name" "$bin" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" >"$work/$name/log" 2>&1; then
    execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$')"
    echo "fuzz: $name ok, $execs runs in ${seconds} s ($((execs / seconds)) exec/s)"
  else
    echo "fuzz: $name FAILED"
    tail -40 "$work/$name/log"
    mkdir -p build/fuzz/crashes && cp -r "$work/$name/artifacts/." build/fuzz/crashes/ || true
    status=1
  fi
done
exit $status
