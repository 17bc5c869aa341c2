#!/usr/bin/env bash
# Measures what a running Velmdoc costs (not a test; nothing is asserted):
#   serve   browser mode: start-up time to the "open" line, shared libraries mapped, PSS
#   window  the window under Xvfb after it settled: PSS of velmdoc, WebKitWebProcess and
#           WebKitNetworkProcess, and their total (the PDF engine is shown, not counted)
# usage: bench/footprint.sh [BINARY] [serve|window|all]   (default build/release/velmdoc, all)
set -euo pipefail
bin=$(realpath "${1:-build/release/velmdoc}")
what=${2:-all}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
# Memory only this process holds (private pages): what ending it would give back.
uss_kb() { awk '/^Private_(Clean|Dirty):/ {n += $2} END {print n}' "/proc/$1/smaps_rollup"; }

# PSS of process $1 by what the pages belong to, in MB, largest first.
pss_by_kind() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      name = $6
      if (name ~ /libLLVM|_dri\.so|libEGL|libGLX|libGL|libgbm|libglapi|libgallium/) kind = "Mesa GL (llvmpipe)"
      else if (name ~ /libwebkit2gtk|libjavascriptcoregtk/) kind = "WebKit+JSC"
      else if (name ~ /libflite/) kind = "flite (WebKit speech)"
      else if (name ~ /\/fonts\//) kind = "fonts"
      else if (name ~ /velmdoc/) kind = "velmdoc code"
      else if (name ~ /\.so/) kind = "other libraries"
      else kind = "heap, stacks, anonymous"
      next
    }
    /^Pss:/ { pss[kind] += $2 }
    END { for (k in pss) printf "%d\t%s\n", pss[k], k }' "/proc/$1/smaps" |
    sort -rn | awk -F'\t' '{printf "%s %.1f, ", $2, $1 / 1024}' | sed 's/, $//'
}
libs() { awk '$6 ~ /\.so/ {print $6}' "/proc/$1/maps" | sort -u | wc -l; }

serve() {
  local start end pid line
  start=$(date +%s%N)
  coproc SERVE { HOME="$home" DISPLAY= WAYLAND_DISPLAY= exec "$bin" --serve; }
  pid=$SERVE_PID
  read -r line <&"${SERVE[0]}"
  end=$(date +%s%N)
  sleep 2  # let the start-up tasks settle before reading memory
  echo "serve: start-up $(( (end - start) / 1000000 )) ms, $(libs "$pid") shared libraries," \
       "PSS $(( $(pss_kb "$pid") / 1024 )) MB"
  kill -TERM "$pid"; wait "$pid" || true
}

# Every descendant of process $1.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}

window() {
  local total=0 pid kb name
  HOME="$home" xvfb-run -a -s "-screen 0 1280x800x24" "$bin" &
  local runner=$!
  sleep 30  # the window, its web process and its page settle
  for pid in $(descendants "$runner"); do
    [ -r "/proc/$pid/smaps_rollup" ] || continue
    name=$(tr '\0' ' ' < "/proc/$pid/cmdline" | cut -c1-60)
    kb=$(pss_kb "$pid")
    case "$name" in
      *velmdoc-engine*) echo "window: pid $pid PSS $((kb / 1024)) MB  $name (the engine, not counted)"
                        continue ;;
      *velmdoc*|*WebKit*) ;;
      *) continue ;;
    esac
    total=$((total + kb))
    echo "window: pid $pid PSS $((kb / 1024)) MB (private $(( $(uss_kb "$pid") / 1024 )) MB)  $name"
    echo "        $(pss_by_kind "$pid")"
  done
  echo "window: total PSS $((total / 1024)) MB"
  for pid in $(descendants "$runner"); do kill -TERM "$pid" 2>/dev/null || true; done
  wait "$runner" || true
}

case "$what" in
  serve) serve ;;
  window) window ;;
  *) serve; window ;;
esac
