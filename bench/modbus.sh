#!/usr/bin/env bash
# Reads through the real binary (curl -> orvo -> Modbus TCP -> the scriptable
# test slave): "readRegisters" of 10 and of 200 16-bit values, "readInputRegisters"
# of 10 and "readCoils" of 100, against mbpoll reading the same data from the
# same slave in the same run; then the time per request with the TCP link kept
# open between requests against a link opened for every request. Every orvo
# read begins with a fixed 50 ms pause; the tables also show what orvo spends
# above it. Prints Markdown tables and writes them to bench/results-modbus.md.
#
#   bench/modbus.sh [build-dir]      (default: build)
#
# Needs hyperfine, curl and mbpoll. All traffic stays on 127.0.0.1.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build}"
require_build "$build" hyperfine curl mbpoll
runs="${ORVO_BENCH_RUNS:-40}"

work="$(mktemp -d)"
orvo_pid=""
slave_pid=""
cleanup() {
  stop_all "$orvo_pid" "$slave_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The slave, with 200 registers of distinct values from address 1000.
values="$(seq -s, 1 200)"
start_fixture_slave "$work" --tcp 0 --slave 1 --reg "1000=$values" --control 0
control_port="$(sed -n 's/.* control 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/slave.out")"
slave_command() {
  /usr/bin/python3 -c 'import socket,sys; s=socket.create_connection(("127.0.0.1",int(sys.argv[1]))); s.sendall((sys.argv[2]+"\n").encode()); print(s.makefile().readline().strip())' "$control_port" "$1"
}
# Input registers and coils of their own, to read with functions 04 and 01.
slave_command "iset 1000 $(seq -s' ' 1 10)" > /dev/null
slave_command "cset 0 $(for i in $(seq 1 100); do printf '%d ' $((i % 2)); done)" > /dev/null

# orvo in a folder of its own, on a free port, without a display.
start_orvo "$work" "$build"

base="http://127.0.0.1:$port/ajax.html"
reply="$(curl -sS "$base?func=connect&connType=tcp&ipAddres_tcp=127.0.0.1&port_tcp=$slave_port&slaveID=1&timeout=1000")"
[ "$reply" = '{"ok":"Connected with Modbus TCP."}' ] || { echo "connect failed: $reply" >&2; exit 1; }

# Both tools must read the same values before anything is timed.
read10="$base?func=readRegisters&regAddr=1000&valuesCnt=10"
read200="$base?func=readRegisters&regAddr=1000&valuesCnt=200"
[ "$(curl -sS "$read10")" = "[$(seq -s, 1 10)]" ] || { echo "orvo read the wrong values" >&2; exit 1; }
[ "$(curl -sS "$read200")" = "[$values]" ] || { echo "orvo read the wrong values" >&2; exit 1; }
mb="mbpoll -m tcp -p $slave_port -a 1 -t 4 -0 -1"
# mbpoll reads at most 125 registers per call: 200 take two calls.
mb10="$mb -r 1000 -c 10 127.0.0.1"
readIn10="$base?func=readInputRegisters&regAddr=1000&valuesCnt=10&regType=uint"
readCoils100="$base?func=readCoils&regAddr=0&valuesCnt=100"
[ "$(curl -sS "$readIn10")" = "[$(seq -s, 1 10)]" ] || { echo "orvo read the wrong input registers" >&2; exit 1; }
mbIn10="mbpoll -m tcp -p $slave_port -a 1 -t 3 -0 -1 -r 1000 -c 10 127.0.0.1"
mbCoils100="mbpoll -m tcp -p $slave_port -a 1 -t 0 -0 -1 -r 0 -c 100 127.0.0.1"
[ "$($mbCoils100 | grep -c '^\[')" = 100 ] || { echo "mbpoll could not read the coils" >&2; exit 1; }
mb200="$mb -r 1000 -c 125 127.0.0.1 && $mb -r 1125 -c 75 127.0.0.1"
[ "$($mb10 | grep -c '^\[')" = 10 ] || { echo "mbpoll could not read" >&2; exit 1; }

hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/orvo.json" \
  -n "http" "curl -sS -o /dev/null http://127.0.0.1:$port/index.html" \
  -n "orvo 10" "curl -sS -o /dev/null $read10" \
  -n "orvo 200" "curl -sS -o /dev/null $read200" \
  -n "orvo input 10" "curl -sS -o /dev/null $readIn10" \
  -n "orvo coils 100" "curl -sS -o /dev/null $readCoils100" > /dev/null
hyperfine --warmup 3 --runs "$runs" --export-json "$work/mbpoll.json" \
  -n "mbpoll 10" "$mb10 > /dev/null" \
  -n "mbpoll 200" "$mb200 > /dev/null" \
  -n "mbpoll input 10" "$mbIn10 > /dev/null" \
  -n "mbpoll coils 100" "$mbCoils100 > /dev/null" > /dev/null

# Per request over one HTTP keep-alive connection (no process start in the
# way): the TCP link to the device kept open, then a device that closes the
# link after every reply, so that each request opens a new one.
link_times() {
  /usr/bin/python3 - "$port" "$1" <<'EOF3'
import http.client, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
c = http.client.HTTPConnection("127.0.0.1", port)
path = "/ajax.html?func=readRegisters&regAddr=1000&valuesCnt=10"
for _ in range(3):
    c.request("GET", path); c.getresponse().read()
t = time.perf_counter()
for _ in range(n):
    c.request("GET", path); body = c.getresponse().read()
    assert body.startswith(b"[1,2,3"), body
print("%.3f" % ((time.perf_counter() - t) * 1000.0 / n))
EOF3
}
conns_before="$(slave_command conns | cut -d' ' -f2)"
kept_ms="$(link_times "$runs")"
conns_kept=$(( $(slave_command conns | cut -d' ' -f2) - conns_before ))
slave_command "hangup" > /dev/null
conns_before="$(slave_command conns | cut -d' ' -f2)"
reopen_ms="$(link_times "$runs")"
conns_reopen=$(( $(slave_command conns | cut -d' ' -f2) - conns_before ))
slave_command "clear" > /dev/null

table="$(/usr/bin/python3 - "$work/orvo.json" "$work/mbpoll.json" "$runs" "$kept_ms" "$reopen_ms" "$conns_kept" "$conns_reopen" <<'EOF2'
import json, sys
orvo = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
mb = {r["command"]: r for r in json.load(open(sys.argv[2]))["results"]}
ms = lambda s: s * 1000.0
print("| Read | orvo: curl -> orvo (ms) | orvo above the 50 ms pause (ms) | mbpoll, same data (ms) |")
print("|---|---:|---:|---:|")
rows = (("10", "10 holding registers (readRegisters)"), ("200", "200 holding registers (readRegisters)"),
        ("input 10", "10 input registers (readInputRegisters)"), ("coils 100", "100 coils (readCoils)"))
for key, label in rows:
    o, m = orvo["orvo " + key], mb["mbpoll " + key]
    print("| %s | %.1f ± %.1f | %.1f | %.1f ± %.1f |" % (
        label, ms(o["mean"]), ms(o["stddev"]), ms(o["mean"]) - 50.0, ms(m["mean"]), ms(m["stddev"])))
kept, reopen = float(sys.argv[4]), float(sys.argv[5])
print()
print("| TCP link to the device | per request (ms) | above the 50 ms pause (ms) | connections accepted by the slave |")
print("|---|---:|---:|---:|")
print("| kept open between requests | %.2f | %.2f | %s for %s requests |" % (kept, kept - 50.0, sys.argv[6], sys.argv[3]))
print("| opened for every request | %.2f | %.2f | %s for %s requests |" % (reopen, reopen - 50.0, sys.argv[7], sys.argv[3]))
print()
print("For scale: curl fetching a static page from the same orvo takes %.1f ± %.1f ms, so the Modbus "
      "side of a read (frames on the kept link) is the rest above the pause." % (
      ms(orvo["http"]["mean"]), ms(orvo["http"]["stddev"])))
print()
print("Mean ± standard deviation of %s runs after 3 warm-up runs (hyperfine). Slave: "
      "tests/fixtures/modbus_slave.py over Modbus TCP on 127.0.0.1. orvo keeps one Modbus TCP "
      "connection open between requests; mbpoll starts a process and connects once per call, "
      "and needs two calls for 200 registers (125 + 75), as orvo needs two frames. The link "
      "table times %s readRegisters of 10 values over one HTTP keep-alive connection; for the "
      "second row the slave closes the link after every reply, so each request opens a new "
      "one, as every request did before the link was kept." % (sys.argv[3], sys.argv[3]))
EOF2
)"
{
  echo "# Register reads over Modbus TCP"
  echo
  echo "$(date -u '+%Y-%m-%d'), $(nproc) cores, build: $(basename "$build")"
  echo
  echo "$table"
} > "$here/results-modbus.md"
echo "$table"
