#!/usr/bin/env bash
# Hostile requests against a running orvo (bench/attacks.py): what each is
# answered, when its connection closes, and how far orvo's memory grows
# meanwhile; then 2000 slow connections and a normal client among them.
# Writes bench/results-attacks.md. Loopback only.
#
#   bench/attacks.sh [build-dir]      (default: build)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
[ -x "$build/orvo" ] || { echo "no orvo binary in $build: build first" >&2; exit 1; }

work="$(mktemp -d)"
orvo_pid=""
cleanup() {
  [ -n "$orvo_pid" ] && { kill "$orvo_pid" 2>/dev/null || true; wait "$orvo_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# Room for 2000 connections on our side too.
ulimit -n "$(ulimit -Hn)"
start_orvo "$work" "$build"
head -c 100000 /dev/zero | tr '\0' 'x' > "$work/orvo/www/big.txt"
sleep 1

table="$(/usr/bin/python3 "$here/attacks.py" "$orvo_pid" "$port")"
report="# Hostile requests ($(date -u +%Y-%m-%d), $(nproc) cores)

$table

RSS growth is the largest rise of orvo's resident memory over its level before
the attack, sampled every 10 ms while the attack lasts. \"Sent before the
close\" is what the client got onto the wire before orvo closed the connection
(or the attack's own end)."
echo "$report"
echo "$report" > "$here/results-attacks.md"
