#!/usr/bin/env bash
# Module installation speed and memory, through the real program, against the
# local update server (tests/fixtures/update_server.py), loopback only.
#
#  1. A module of 100 files (10 KB to 1 MB, about 50 MB in all) installed by
#     orvo ("startUpdating", then "getUpdateStatus" polled every 5 ms), next
#     to curl fetching the same files one after another over one connection,
#     and with `curl --parallel --parallel-max N`, N being the number of files
#     orvo downloads at once. Every round of each writes into an empty folder
#     (removed before the clock starts); orvo installing the module again over
#     its installed copy is a row of its own.
#  2. One 200 MB file: orvo against curl, and orvo's resident memory while it
#     installs it: each round's peak (the kernel's high-water mark, reset before
#     the round) above its resident size at rest before the first round.
#
# The rounds of all cases take turns, so that other work on the machine falls
# on all of them alike; the tables give medians.
#
# Prints Markdown tables and writes them to bench/results-updates.md; whatever
# follows the line "<!-- notes -->" there (the findings written by hand) is kept.
# Usage: bench/updates.sh [rounds]     (build first: scripts/setup.sh)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
root=$(pwd)
build="${ORVO_BUILD_DIR:-build}"
rounds="${1:-5}"
python=/usr/bin/python3
results="$root/bench/results-updates.md"

[ -x "$build/orvo" ] || { echo "no $build/orvo: build first (scripts/setup.sh)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
# As many transfers as orvo runs at once.
parallel=$(sed -n 's/.*int parallelFiles = \([0-9]*\);.*/\1/p' src/modules/updates.h)
[ -n "$parallel" ] || { echo "parallelFiles not found in src/modules/updates.h" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  # Only the processes this script started, by their PID.
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
wait_for_line() { # file pattern seconds
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "timed out waiting for '$2' in $1" >&2
  cat "$1" >&2 || true
  return 1
}

# --- the update server -------------------------------------------------------
count=100
min=$((10 * 1024))
max=$((1024 * 1024))
sizes=()
for ((i = 0; i < count; i++)); do sizes+=($((min + (max - min) * i / (count - 1)))); done
total=0
for s in "${sizes[@]}"; do total=$((total + s)); done
big_bytes=$((200 * 1024 * 1024))

{
  printf '{"fileLists":{"bench":['
  for ((i = 0; i < count; i++)); do
    [ "$i" -gt 0 ] && printf ','
    printf '"{base}/gen/%d/modules/bench/f%03d.bin"' "${sizes[$i]}" "$i"
  done
  printf '],"big":["{base}/big/200MB/modules/big/blob.bin"]}}\n'
} > "$work/server.json"

"$python" -u tests/fixtures/update_server.py --config "$work/server.json" > "$work/server.out" 2>&1 &
pids+=($!)
wait_for_line "$work/server.out" "ready port=" 10
sport=$(sed -n 's/.*ready port=\([0-9]*\).*/\1/p' "$work/server.out")
base="http://127.0.0.1:$sport"

# --- orvo in a folder of its own ---------------------------------------------
start_orvo_in() { # folder -> sets orvo_pid, oport
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir/www" "$dir/home/.config" "$dir/runtime" "$dir/fakebin"
  chmod 700 "$dir/runtime"
  cp "$build/orvo" "$dir/orvo"
  printf '#!/bin/sh\nexit 0\n' > "$dir/fakebin/xdg-open"
  chmod +x "$dir/fakebin/xdg-open"
  oport=$(free_port)
  printf '[listener]\nport=%s\nhost=127.0.0.1\n[docroot]\npath=www\n[updates]\nupdateServer=%s/\n' \
    "$oport" "$base" > "$dir/config.ini"
  (cd "$dir" && exec env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen HOME="$dir/home" \
    XDG_CONFIG_HOME="$dir/home/.config" XDG_RUNTIME_DIR="$dir/runtime" PATH="$dir/fakebin:$PATH" \
    ./orvo -r > "$dir/out.txt" 2> "$dir/err.txt") &
  orvo_pid=$!
  pids+=("$orvo_pid")
  wait_for_line "$dir/out.txt" "listening on" 15
}

# Starts an update of module $1 and polls "getUpdateStatus" every 5 ms over one
# kept-alive connection until the run ends; prints the seconds from the start
# request to the answer that reports the end. (A curl process per poll would
# add its own start-up, several ms, to every figure.)
install_module() {
  "$python" - "$oport" "$1" <<'PY'
import http.client, sys, time
port, module = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
def ajax(query):
    conn.request("GET", "/ajax.html?" + query)
    return conn.getresponse().read().decode()
t0 = time.perf_counter()
status = ajax("func=startUpdating&modulesList=%255B%2522" + module + "%2522%255D")
if status != '{"ok":"Update started"}':
    sys.exit("start refused: " + status)
while (status := ajax("func=getUpdateStatus")) == '{"ok":"In progress"}':
    time.sleep(0.005)
t1 = time.perf_counter()
if status != '{"ok":"Completed correctly."}':
    sys.exit("update ended with " + status)
print("%.4f" % (t1 - t0))
PY
}

# Runs curl with the given arguments into an empty folder $work/curl; prints the seconds taken.
time_curl() {
  local t0 t1
  rm -rf "$work/curl"; mkdir -p "$work/curl"
  t0=$(now)
  # --parallel draws a progress meter even with -s; --fail makes every failed file count.
  curl -s --fail "$@" 2>/dev/null || { echo "curl failed" >&2; return 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.3f", m}'; }
span() { sort -n | awk '{a[NR]=$1} END {printf "%.3f–%.3f", a[1], a[NR]}'; }
ratio() { echo "scale=2; $1 / $2" | bc -l | sed 's/^\./0./'; }
# met A B LIMIT: whether A / B <= LIMIT
met() { [ "$(echo "$1 <= $2 * $3" | bc -l)" = 1 ] && echo met || echo "not met"; }

# --- 1. 100 files: orvo against curl -----------------------------------------
start_orvo_in "$work/orvo1"
curl_args=()
for ((i = 0; i < count; i++)); do
  curl_args+=(-o "$work/curl/f$(printf %03d "$i").bin" "$base/gen/${sizes[$i]}/modules/bench/f$(printf %03d "$i").bin")
done

orvo_times=(); again_times=(); seq_times=(); par_times=()
for ((r = 0; r < rounds; r++)); do
  rm -rf "$work/orvo1/www/modules"
  orvo_times+=("$(install_module bench)")
  again_times+=("$(install_module bench)")
  seq_times+=("$(time_curl "${curl_args[@]}")")
  par_times+=("$(time_curl --parallel --parallel-max "$parallel" "${curl_args[@]}")")
done
installed=$(find "$work/orvo1/www/modules/bench" -type f | wc -l)
installed_bytes=$(find "$work/orvo1/www/modules/bench" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
[ "$installed" = "$count" ] && [ "$installed_bytes" = "$total" ] || {
  echo "orvo installed $installed files, $installed_bytes bytes; expected $count, $total" >&2; exit 1; }
orvo_med=$(printf '%s\n' "${orvo_times[@]}" | median)
again_med=$(printf '%s\n' "${again_times[@]}" | median)
seq_med=$(printf '%s\n' "${seq_times[@]}" | median)
par_med=$(printf '%s\n' "${par_times[@]}" | median)
kill "$orvo_pid"; wait "$orvo_pid" 2>/dev/null || true

# --- 2. one 200 MB file: time and peak memory --------------------------------
# The kernel's high-water mark (VmHWM) is reset before every round (clear_refs 5),
# so each round has its own peak.
start_orvo_in "$work/orvo2"
rss_idle=$(awk '/^VmRSS/ {print $2}' "/proc/$orvo_pid/status")
big_times=(); curl_big_times=(); growths=()
for ((r = 0; r < rounds; r++)); do
  rm -rf "$work/orvo2/www/modules"
  echo 5 > "/proc/$orvo_pid/clear_refs"
  big_times+=("$(install_module big)")
  growths+=($(( $(awk '/^VmHWM/ {print $2}' "/proc/$orvo_pid/status") - rss_idle )))
  big_size=$(stat -c %s "$work/orvo2/www/modules/big/blob.bin")
  [ "$big_size" = "$big_bytes" ] || { echo "200 MB file installed with $big_size bytes" >&2; exit 1; }
  curl_big_times+=("$(time_curl -o "$work/curl/blob.bin" "$base/big/200MB/modules/big/blob.bin")")
done
rss_end=$(awk '/^VmRSS/ {print $2}' "/proc/$orvo_pid/status")
big_med=$(printf '%s\n' "${big_times[@]}" | median)
curl_big_med=$(printf '%s\n' "${curl_big_times[@]}" | median)
growth_med=$(printf '%s\n' "${growths[@]}" | median)
growth_max=$(printf '%s\n' "${growths[@]}" | sort -n | tail -1)
under=0
for g in "${growths[@]}"; do [ "$g" -lt $((20 * 1024)) ] && under=$((under + 1)); done
kill "$orvo_pid"; wait "$orvo_pid" 2>/dev/null || true

mb() { echo "scale=1; $1 / 1024" | bc -l | sed 's/^\./0./'; }
rate() { echo "scale=1; $1 / 1048576 / $2" | bc -l; }
table=$(cat <<EOF
# Module update benchmark

$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $rounds rounds (median, range), rounds of all cases taking turns; loopback update server (Python http.server). orvo downloads $parallel files at once.

| Case | Time (s) | Range (s) | Throughput (MB/s) | Notes |
|---|---|---|---|---|
| orvo: install 100 files, $(mb $((total / 1024))) MB | $orvo_med | $(printf '%s\n' "${orvo_times[@]}" | span) | $(rate "$total" "$orvo_med") | startUpdating until getUpdateStatus reports the end (polled every 5 ms over one connection), into an empty modules folder; includes staging and moving into the document root |
| orvo: the same again, over the installed files | $again_med | $(printf '%s\n' "${again_times[@]}" | span) | $(rate "$total" "$again_med") | each file replaces its installed copy |
| curl: the same 100 files one after another | $seq_med | $(printf '%s\n' "${seq_times[@]}" | span) | $(rate "$total" "$seq_med") | one curl process, one connection, written to disk |
| curl --parallel --parallel-max $parallel | $par_med | $(printf '%s\n' "${par_times[@]}" | span) | $(rate "$total" "$par_med") | one curl process, up to $parallel connections |
| orvo: install one 200 MB file | $big_med | $(printf '%s\n' "${big_times[@]}" | span) | $(rate "$big_bytes" "$big_med") | into an empty modules folder |
| curl: the same 200 MB file | $curl_big_med | $(printf '%s\n' "${curl_big_times[@]}" | span) | $(rate "$big_bytes" "$curl_big_med") | into an empty folder |

| Aim | Figure | |
|---|---|---|
| 100 files: orvo ≤ curl one after another | $(ratio "$orvo_med" "$seq_med")× | $(met "$orvo_med" "$seq_med" 1) |
| 100 files: orvo ≤ 1.3 × curl --parallel-max $parallel | $(ratio "$orvo_med" "$par_med")× | $(met "$orvo_med" "$par_med" 1.3) |
| 200 MB: orvo ≤ 1.1 × curl | $(ratio "$big_med" "$curl_big_med")× | $(met "$big_med" "$curl_big_med" 1.1) |
| resident memory growth installing 200 MB < 20 MB | median $(mb "${growth_med%.*}") MB, largest $(mb "$growth_max") MB; under 20 MB in $under of $rounds rounds (at rest $(mb "$rss_idle") MB, after the rounds $(mb "$rss_end") MB) | $([ "$under" = "$rounds" ] && echo met || echo "not met in $((rounds - under)) of $rounds rounds") |
EOF
)
echo "$table"
echo "$table" | write_results "$results"
