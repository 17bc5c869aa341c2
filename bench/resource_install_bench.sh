#!/usr/bin/env bash
# Installing a 512 MiB resource archive against curl + sha256sum + unzip of the same archive
# from the same loopback server (the fake gateway), in one run: wall time ratio and the peak
# RSS of the installer. Not a test; prints numbers.
# Needs the release build: cmake --preset release && cmake --build --preset release --target
# resource_install_bench fake_gateway
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${BENCH:-build/release/bench/resource_install_bench}
GATEWAY=${GATEWAY:-build/release/fakes/fake_gateway}
SIZE_MIB=${SIZE_MIB:-511}
work=$(mktemp -d /tmp/resource-bench-XXXXXX)
gw_pid=
cleanup() {
  [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Random (incompressible) files in 32 MiB pieces, stored, under one top folder.
python3 - "$work/files/engine.zip" "$SIZE_MIB" <<'PY'
import os, sys, zipfile
path, mib = sys.argv[1], int(sys.argv[2])
os.makedirs(os.path.dirname(path), exist_ok=True)
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    z.writestr("engine/bin/engine", "#!/bin/sh\n")
    left, n = mib, 0
    while left > 0:
        part = min(32, left)
        z.writestr(f"engine/data/part{n}", os.urandom(part << 20))
        left -= part
        n += 1
PY
archive="$work/files/engine.zip"
size=$(stat -c %s "$archive")
sha=$(sha256sum "$archive" | cut -d' ' -f1)

mkfifo "$work/gateway.out"
"$GATEWAY" --port 0 > "$work/gateway.out" &
gw_pid=$!
exec 3< "$work/gateway.out"
read -r banner <&3
url=${banner#fake_gateway: listening on }
curl -s -X POST "$url/__admin/control" -d "{\"filesDir\": \"$work/files\"}" >/dev/null

sync
/usr/bin/time -f "%e %M" -o "$work/ours.time" \
  "$BENCH" --root "$work/root" --url "$url/files/engine.zip" --size "$size" --sha256 "$sha" \
  --id engine --entry bin/engine >/dev/null
sync
/usr/bin/time -f "%e %M" -o "$work/tools.time" bash -c "
  curl -s -o '$work/plain.zip' '$url/files/engine.zip' &&
  echo '$sha  $work/plain.zip' | sha256sum -c --quiet &&
  unzip -q '$work/plain.zip' -d '$work/plain'"

read -r ours_s ours_kb < "$work/ours.time"
read -r tools_s tools_kb < "$work/tools.time"
echo "archive: $((size >> 20)) MiB"
echo "installer: ${ours_s} s, peak RSS $((ours_kb / 1024)) MiB"
echo "curl + sha256sum + unzip: ${tools_s} s"
python3 -c "print(f'time ratio installer/tools: {$ours_s / $tools_s:.2f}')"
