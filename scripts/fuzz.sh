#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang 16) and runs each for a bounded time on a
# copy of its seed corpus in fuzz/corpus/<target>/. Any crash fails the run; its reproducer is
# kept in build/fuzz/crashes/. Prints each target's executions, exec/s and coverage.
#   FUZZ_SECONDS   seconds per target (default 30)
#   FUZZ_TARGETS   space-separated subset of targets (default: every folder in fuzz/corpus)
#   FUZZ_CORPUS    folder that keeps the grown corpora between runs (default: a temp folder)
set -euo pipefail
cd "$(dirname "$0")/.."

# The fuzz toolchain only: clang 16 and its runtime (libFuzzer, sanitizers).
if ! command -v clang++-16 >/dev/null || [ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq clang-16 libclang-rt-16-dev
fi

seconds="${FUZZ_SECONDS:-30}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
targets="${FUZZ_TARGETS:-$(cd fuzz/corpus && ls -d */ | tr -d /)}"
status=0
for name in $targets; do
  bin="build/fuzz/fuzz/${name}_fuzzer"
  corpus="${FUZZ_CORPUS:-$work}/$name"
  mkdir -p "$corpus" "$work/$name/artifacts" "$work/$name/tmp"
  cp -r "fuzz/corpus/$name/." "$corpus/"
  # One process, no parallel jobs: the machine is shared.
  if TMPDIR="$work/$name/tmp" nice -n 10 "$bin" -max_total_time="$seconds" -print_final_stats=1 \
      -timeout=20 -rss_limit_mb=2048 -artifact_prefix="$work/$name/artifacts/" "$corpus" \
      >"$work/$name/log" 2>&1; then
    execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$')"
    cov="$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/$name/log" | tail -1)"
    echo "fuzz: $name ok, $execs runs in ${seconds} s ($((execs / seconds)) exec/s), $cov"
  else
    echo "fuzz: $name FAILED"
    tail -60 "$work/$name/log"
    mkdir -p build/fuzz/crashes && cp -r "$work/$name/artifacts/." build/fuzz/crashes/ || true
    status=1
  fi
done
exit $status
