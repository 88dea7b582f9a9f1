#!/usr/bin/env bash
# The data logger through the real binary:
#   - the highest sustained sample rate of a 10-row map against the scriptable
#     test slave, at the shortest interval (100 ms), with the rows side by side
#     (one request per cycle) and spread out (ten requests per cycle, each with
#     the engine's 50 ms pause: that pause is the floor);
#   - the database's bytes per sample;
#   - exporting 1 million samples as CSV (exportLogCsv) against sqlite3's own
#     ".mode csv" export of the same samples, in the same run;
#   - orvo's resident memory while it exports 100 000 and 1 000 000 samples.
# Prints a Markdown report and writes it to bench/results-logger.md.
#
#   bench/logger.sh [build-dir]      (default: build)
#
# Needs hyperfine, curl and sqlite3. All traffic stays on 127.0.0.1.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build}"
require_build "$build" hyperfine curl sqlite3
seconds="${ORVO_BENCH_SECONDS:-20}"
runs="${ORVO_BENCH_RUNS:-5}"

work="$(mktemp -d)"
orvo_pid=""
slave_pid=""
cleanup() {
  stop_all "$orvo_pid" "$slave_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The slave: registers 0..99 hold 1..100.
start_fixture_slave "$work" --tcp 0 --slave 1 --reg "0=$(seq -s, 1 100)"

db="$work/log.sqlite"
# The logger's keys ride along after the listener's, as a group of their own.
start_orvo "$work" "$build" "[logger]\ndatabase=$db\nminFreeDiskMB=0\nmaxSessionMB=0\nmaxDatabaseMB=0\n"

base="http://127.0.0.1:$port/ajax.html"
reply="$(curl -sS "$base?func=connect&connType=tcp&ipAddres_tcp=127.0.0.1&port_tcp=$slave_port&slaveID=1&timeout=1000")"
[ "$reply" = '{"ok":"Connected with Modbus TCP."}' ] || { echo "connect failed: $reply" >&2; exit 1; }

# map STEP: ten uint16 rows from address 0, STEP apart, encoded twice for the query.
map() {
  /usr/bin/python3 - "$1" <<'EOF'
import json, sys, urllib.parse
step = int(sys.argv[1])
rows = [{"name": "R%d" % i, "table": "holding", "addr": i * step, "format": "uint16"} for i in range(10)]
text = json.dumps({"orvoRegisterMap": 2, "rows": rows})
print(urllib.parse.quote(urllib.parse.quote(text, safe=""), safe=""))
EOF
}

# session_field ID FIELD: one field of a session in getLogSessions.
session_field() {
  curl -sS "$base?func=getLogSessions" | /usr/bin/python3 -c '
import json, sys
for s in json.load(sys.stdin)["sessions"]:
    if s["id"] == int(sys.argv[1]):
        print(s[sys.argv[2]])' "$1" "$2"
}

# rate STEP NAME: runs a session for $seconds at 100 ms; prints "samples seconds errors requests".
rate() {
  local id
  id="$(curl -sS "$base?func=startLogging&name=$2&interval=100&map=$(map "$1")" | sed -n 's/.*"session":\([0-9]*\).*/\1/p')"
  [ -n "$id" ] || { echo "the session did not start" >&2; exit 1; }
  sleep "$seconds"
  curl -sS "$base?func=stopLogging" > /dev/null
  local samples errors started ended
  samples="$(session_field "$id" samples)"
  errors="$(session_field "$id" errors)"
  started="$(session_field "$id" started)"
  ended="$(session_field "$id" ended)"
  echo "$samples $(( ended - started )) $errors $id"
}

read -r side_samples side_ms side_errors _ <<< "$(rate 1 side)"
read -r spread_samples spread_ms spread_errors _ <<< "$(rate 10 spread)"

# Bytes per sample of what orvo wrote: the file's pages in use over the samples.
sqlite3 "$db" "PRAGMA wal_checkpoint(TRUNCATE);" > /dev/null
used() { sqlite3 "$db" "SELECT (SELECT page_count FROM pragma_page_count) - (SELECT freelist_count FROM pragma_freelist_count)" | tr -d '\n'; }
page_size="$(sqlite3 "$db" "PRAGMA page_size")"
written="$(sqlite3 "$db" "SELECT count(*) FROM samples")"
pages_before="$(used)"

# A million samples of a 10-row map, as orvo writes them (float32 values, their texts,
# one failed read in a thousand), added with sqlite3 under sessions of their own.
synth() {
  local id="$1" count="$2"
  sqlite3 "$db" <<EOF
INSERT INTO sessions(id, name, map, interval_ms, started, ended, state, status)
  SELECT $id, 'synthetic $count', map, 1000, 1700000000000, 1700000000000 + $count * 100, 'stopped', 'Stopped by the user.'
  FROM sessions WHERE name = 'side';
WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n < $count - 1)
INSERT INTO samples(session, t, row, raw, value, text, error)
  SELECT $id, 1700000000000 + (n / 10) * 1000 + (n % 10) * 3, n % 10,
         CASE WHEN n % 1000 = 999 THEN NULL ELSE x'4366' || randomblob(2) END,
         CASE WHEN n % 1000 = 999 THEN NULL ELSE 230 + (n % 997) / 100.0 END,
         CASE WHEN n % 1000 = 999 THEN NULL ELSE printf('%.2f', 230 + (n % 997) / 100.0) END,
         CASE WHEN n % 1000 = 999 THEN 'I/O error: did not receive any data from slave.' END
  FROM c;
UPDATE sessions SET samples = $count, errors = $count / 1000,
  first_id = (SELECT min(id) FROM samples WHERE session = $id), last_id = (SELECT max(id) FROM samples WHERE session = $id),
  last_t = (SELECT max(t) FROM samples WHERE session = $id) WHERE id = $id;
PRAGMA wal_checkpoint(TRUNCATE);
EOF
}
synth 1000 1000000 > /dev/null
pages_after_million="$(used)"
synth 1001 100000 > /dev/null

bytes_orvo=$(/usr/bin/python3 -c "print(round($pages_before * $page_size / $written, 1))")
bytes_million=$(/usr/bin/python3 -c "print(round(($pages_after_million - $pages_before) * $page_size / 1000000, 1))")

rss_now() { awk '/^VmRSS/ { print $2 }' "/proc/$orvo_pid/status"; }
rss_idle="$(rss_now)"
export_url="$base?func=exportLogCsv&time=utc&session=1000"
curl -sS -o "$work/orvo.csv" "$export_url"
sqlite3 -csv "$db" "SELECT * FROM samples WHERE session = 1000" > "$work/sqlite.csv"
orvo_lines="$(wc -l < "$work/orvo.csv")"
[ "$orvo_lines" = 100001 ] || { echo "the export has $orvo_lines lines, not 100001" >&2; exit 1; }
hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/export.json" \
  -n "orvo" "curl -sS -o /dev/null $export_url" \
  -n "sqlite3" "sqlite3 -csv $db 'SELECT * FROM samples WHERE session = 1000'" > /dev/null

# rss_during SESSION: orvo's resident memory (kB) before and at most while exporting.
rss_during() {
  local before peak now pid
  before="$(rss_now)"
  peak="$before"
  curl -sS -o /dev/null "$base?func=exportLogCsv&time=local&session=$1" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    now="$(rss_now)"
    [ "$now" -gt "$peak" ] && peak="$now"
    sleep 0.02
  done
  wait "$pid"
  echo "$before $peak"
}
read -r rss_small_before rss_small_peak <<< "$(rss_during 1001)"
read -r rss_big_before rss_big_peak <<< "$(rss_during 1000)"

report="$(/usr/bin/python3 - "$work/export.json" <<EOF
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
def per_s(samples, ms): return samples / (ms / 1000.0)
side = per_s($side_samples, $side_ms)
spread = per_s($spread_samples, $spread_ms)
print("## Sustained sample rate (10-row map, interval 100 ms, %d s each)" % $seconds)
print()
print("| Layout | Requests per cycle | Samples/s | Cycles/s | Failed reads | Ceiling |")
print("|---|---:|---:|---:|---:|---|")
print("| rows side by side (one request) | 1 | %.1f | %.2f | %d | 100 samples/s: the interval (the 50 ms pause alone would allow 200) |" % (side, side / 10, $side_errors))
print("| rows 10 registers apart (a request each) | 10 | %.1f | %.2f | %d | 20 samples/s: ten 50 ms pauses per cycle |" % (spread, spread / 10, $spread_errors))
print()
print("## Database size")
print()
print("| What | Bytes per sample |")
print("|---|---:|")
print("| the samples orvo wrote above ($written, uint16 values) | $bytes_orvo |")
print("| 1 000 000 samples of float32 values with their texts | $bytes_million |")
print()
o, s = r["orvo"], r["sqlite3"]
print("## CSV export of 1 000 000 samples (10 rows, 100 000 lines)")
print()
print("| Export | Time (s) |")
print("|---|---:|")
print("| orvo: curl -> exportLogCsv, ISO 8601 times, one line per cycle | %.2f ± %.2f |" % (o["mean"], o["stddev"]))
print("| sqlite3 -csv, the same samples as stored | %.2f ± %.2f |" % (s["mean"], s["stddev"]))
print()
print("orvo takes %.2f× the time of sqlite3 (aim: at most 1.5×)." % (o["mean"] / s["mean"]))
print()
print("## Resident memory of orvo while it exports")
print()
print("Before the first export: %.1f MB." % ($rss_idle / 1024))
print()
print("| Export | Before (MB) | Highest while exporting (MB) |")
print("|---|---:|---:|")
print("| 100 000 samples | %.1f | %.1f |" % ($rss_small_before / 1024, $rss_small_peak / 1024))
print("| 1 000 000 samples | %.1f | %.1f |" % ($rss_big_before / 1024, $rss_big_peak / 1024))
EOF
)"

{
  echo "# Data logger"
  echo
  echo "$(date +%Y-%m-%d), $(nproc) cores, build: $(basename "$build")"
  echo
  echo "$report"
  echo
  echo "Slave: tests/fixtures/modbus_slave.py over Modbus TCP on 127.0.0.1; orvo keeps one Modbus TCP connection open to it and waits the engine's 50 ms pause before every request. Sample rates are the samples a session kept over its run, from its start to its stop. Sizes are the database pages in use (free pages not counted) over the samples, after the write-ahead log was folded in. Export times are the mean ± standard deviation of $runs runs after one warm-up (hyperfine); sqlite3 prints the stored columns as they are (one line per sample), orvo formats times and puts a cycle's rows on one line. Memory is VmRSS, read every 20 ms."
} > "$here/results-logger.md"
cat "$here/results-logger.md"
