#!/usr/bin/env bash
# Static file and AJAX requests per second of orvo against nginx serving the
# same 1 KB file, start-to-first-200, and idle memory. Loopback only.
# Usage: bench/http.sh [build-dir] [seconds-per-run]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
secs="${2:-10}"
for tool in wrk nginx; do command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install wrk nginx-light)"; exit 1; }; done

work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

orvo_port=$(free_port); nginx_port=$(free_port)

mkdir -p "$work/www" "$work/runtime" "$work/home/.config" "$work/nginx"
chmod 700 "$work/runtime"
head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 > "$work/www/file.txt"
echo "<!doctype html><title>x</title>" > "$work/www/index.html"
cp "$build/orvo" "$work/orvo"
cat > "$work/config.ini" <<INI
[listener]
port=$orvo_port
host=127.0.0.1
[docroot]
path=www
INI
# Run as root, nginx's workers would become nobody, who cannot read the private
# temporary folder: every file would be a 403.
nginx_user=""; [ "$(id -u)" = 0 ] && nginx_user="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$nginx_user
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  types { text/plain txt; text/html html; }
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF

env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config" HOME="$work/home" \
  "$work/orvo" -r > "$work/orvo.out" 2>&1 &
orvo_pid=$!; pids+=("$orvo_pid")
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=("$!")
ready=""
for _ in $(seq 100); do
  grep -q listening "$work/orvo.out" && curl -sf "http://127.0.0.1:$nginx_port/file.txt" >/dev/null \
    && curl -sf "http://127.0.0.1:$orvo_port/file.txt" >/dev/null && { ready=1; break; }
  sleep 0.05
done
[ -n "$ready" ] || { echo "orvo or nginx does not serve file.txt" >&2; cat "$work/nginx/error.log" >&2; exit 1; }
sleep 1
idle_rss=$(awk '/VmRSS/ {print $2}' /proc/$orvo_pid/status)

rps() { wrk -t2 -c32 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
# The 99th percentile of the latency with 64 connections, in ms.
p99() {
  wrk -t2 -c64 -d"${secs}s" --latency "$1" | awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; printf "%.2f", v }'
}
nginx_static=$(rps "http://127.0.0.1:$nginx_port/file.txt")
orvo_static=$(rps "http://127.0.0.1:$orvo_port/file.txt")
orvo_ajax=$(rps "http://127.0.0.1:$orvo_port/ajax.html?func=")
nginx_p99=$(p99 "http://127.0.0.1:$nginx_port/file.txt")
orvo_p99=$(p99 "http://127.0.0.1:$orvo_port/file.txt")
loaded_rss=$(awk '/VmHWM/ {print $2}' /proc/$orvo_pid/status)
kill "$orvo_pid"; wait "$orvo_pid" 2>/dev/null || true

start_port=$(free_port)
sed -i "s/^port=.*/port=$start_port/" "$work/config.ini"
read -r start_median start_min start_max < <(/usr/bin/python3 "$here/starttime.py" "$work" "$start_port" 20)

ratio=$(awk -v a="$orvo_static" -v b="$nginx_static" 'BEGIN { printf "%.2f", a / b }')

# The start page and the registers module in headless Chromium, orvo against
# nginx serving the same files (bench/pageload.mjs), median of 20 loads each.
pageload_table="(skipped: node, playwright-core or chromium missing)"
if command -v node >/dev/null && [ -x /usr/bin/chromium ] && [ -d "$here/../node_modules/playwright-core" ]; then
  pageload_json="$(ORVO_BINARY="$build/orvo" ORVO_WWW="$build/www" node "$here/pageload.mjs" 20)"
  pageload_table="$(/usr/bin/python3 - "$pageload_json" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
print("| page | load | orvo, ms | nginx-light, ms | orvo / nginx | aim |")
print("|---|---|---:|---:|---:|---|")
for page, label in (("start", "start page"), ("registers", "registers module")):
    for kind in ("cold", "warm"):
        o, n = r["orvo %s %s" % (page, kind)], r["nginx %s %s" % (page, kind)]
        print("| %s | %s | %.1f | %.1f | %.2f | ≤ 1.1 |" % (label, kind, o, n, o / n))
PY
)"
fi
report=$(cat <<MD
# HTTP ($(date -u +%Y-%m-%d), $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo))

| measure | orvo | nginx-light | aim |
|---|---|---|---|
| 1 KB static file, requests/s (wrk -t2 -c32, ${secs}s) | $orvo_static | $nginx_static | orvo ≥ 0.7 × nginx (now $ratio) |
| 1 KB static file, 99th percentile latency with 64 connections, ms | $orvo_p99 | $nginx_p99 | |
| empty AJAX call, requests/s | $orvo_ajax | — | |
| start to first 200, median (min–max) of 20, ms | $start_median ($start_min–$start_max) | — | < 60 |
| idle RSS, MB | $(awk -v k="$idle_rss" 'BEGIN { printf "%.1f", k/1024 }') | — | < 30 |
| peak RSS after the runs, MB | $(awk -v k="$loaded_rss" 'BEGIN { printf "%.1f", k/1024 }') | — | |


Page loads: from the start of the navigation to the end of the last request
the page made, median of 20 (cold: a fresh browser context; warm: the same
context again), the two servers taking turns load by load. nginx hands the
pages' AJAX calls to the same orvo, so both columns answer them alike. Loads
of the same page vary by 10–15 % from run to run on this machine; Orvo's own
part of a static file is under 0.5 ms (curl), the rest is the browser's.

$pageload_table
MD
)
echo "$report"
echo "$report" > "$here/results-http.md"
