#!/usr/bin/env bash
# The PDF job queue at scale, as ratios measured in one run (medians of several runs):
#   GET /jobs with 10,000 finished jobs against plain read() of the same job.json files;
#   GET /jobs req/s with 100 jobs against nginx serving the same bytes (same wrk settings,
#   interleaved); start-up until the API answers with 10,000 jobs against 0 jobs; upload ->
#   "analyzing" event over the API.
# Needs the release build (cmake --preset release && cmake --build --preset release --target
# pdf_api_bench) and, for the nginx comparison only, `apt-get install -y nginx wrk`.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${BENCH:-build/release/bench/pdf_api_bench}
RUNS=${RUNS:-5}
WRK=(wrk -t2 -c16 -d5s)
work=$(mktemp -d /tmp/pdf-api-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/empty" "$work/full" "$work/hundred" "$work/submit"
"$BENCH" seed "$work/full" 10000
"$BENCH" seed "$work/hundred" 100

"$BENCH" list-vs-read "$work/full" "$RUNS"
"$BENCH" startup "$work/empty" "$work/full" "$RUNS"
"$BENCH" submit-latency "$work/submit" 50

if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  echo "nginx comparison skipped: apt-get install -y nginx wrk"
  exit 0
fi
coproc API { "$BENCH" serve "$work/hundred"; }
pids+=("$API_PID")
read -r port token <&"${API[0]}"
path=/local/pdfmathtranslate/jobs
mkdir -p "$work/www${path%/*}"
curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$port$path" >"$work/www$path"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $work/tmp;
  server { listen 127.0.0.1:$nginx_port; root $work/www; keepalive_requests 100; }
}
CONF
mkdir -p "$work/tmp"
# Started by root, nginx serves as an unprivileged user: it must be able to reach www.
chmod o+x "$work"
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=("$!")
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$nginx_port$path" >/dev/null && break
  sleep 0.05
done
if ! curl -sf "http://127.0.0.1:$nginx_port$path" >/dev/null; then
  echo "nginx does not serve the listing:" >&2
  cat "$work/nginx-error.log" >&2
  exit 1
fi
rps() { "${WRK[@]}" "$@" | awk '/Requests\/sec/ {print $2}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# Same wrk settings, API and nginx interleaved; prints the medians and their ratio.
compare() {
  local name=$1 api_path=$2 ngx_path=$3 api=() ngx=()
  for _ in $(seq "$RUNS"); do
    api+=("$(rps -H "Authorization: Bearer $token" "http://127.0.0.1:$port$api_path")")
    ngx+=("$(rps "http://127.0.0.1:$nginx_port$ngx_path")")
  done
  local a n
  a=$(median "${api[@]}") n=$(median "${ngx[@]}")
  echo "wrk $name ($(wc -c <"$work/www$ngx_path") bytes): API $a req/s, nginx $n req/s," \
    "ratio $(awk -v a="$a" -v n="$n" 'BEGIN {printf "%.2f", a / n}')"
}
compare "GET /jobs, 100 jobs" "$path" "$path"
health=/local/pdfmathtranslate/health
curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$port$health" >"$work/www/health.json"
compare "GET /health" "$health" /health.json
