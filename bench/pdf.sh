#!/usr/bin/env bash
# HTML to PDF: a 20-page table report rendered by orvo (POST to saveFile.html as
# multipart, through the real binary) and by headless Chromium from the same
# HTML. Prints a Markdown table and writes it to bench/results-pdf.md.
#
# Every PDF is made by a renderer process orvo starts ("orvo --render-pdf"); a
# one-paragraph document and the renderer run on its own show what that start
# costs. With a baseline build (e.g. one that renders inside the server) its
# two POST rows are measured as well, in the same run.
#
#   bench/pdf.sh [build-dir] [baseline-build-dir]      (default: build, none)
#
# BASELINE_LABEL describes the baseline in the results (default: its path).
#
# Needs hyperfine, curl, chromium and poppler-utils. All traffic stays on 127.0.0.1.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build}"
baseline="${2:-}"
[ -x "$build/orvo" ] || { echo "no orvo binary in $build: build first" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline/orvo" ] || { echo "no orvo binary in $baseline" >&2; exit 1; }
for tool in hyperfine curl chromium pdfinfo; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
orvo_pid=""
cleanup() {
  if [ -n "$orvo_pid" ]; then kill "$orvo_pid" 2>/dev/null || true; wait "$orvo_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The report: a heading, a summary and a 1130-row table: 20 A4 pages from orvo.
/usr/bin/python3 - "$work/report.html" <<'EOF'
import sys
rows = []
for i in range(1130):
    rows.append("<tr><td>%d</td><td>Holding register %d</td><td>%.2f</td><td>V</td><td>%s</td></tr>"
                % (40001 + i, i, 230 + (i % 97) * 0.13, "ok" if i % 11 else "check"))
html = ("<!doctype html><html><head><meta charset=utf-8><title>Register report</title>"
        "<style>@page{size:A4;margin:4mm 0} table{border-collapse:collapse;width:100%} td,th{border:1px solid #888;padding:2px 4px}</style>"
        "</head><body><h1>Register report</h1><p>Device 17, 115200 bit/s, 8E1. Values read in one pass.</p>"
        "<table><tr><th>Address</th><th>Name</th><th>Value</th><th>Unit</th><th>State</th></tr>"
        + "".join(rows) + "</table><p>End of report.</p></body></html>")
open(sys.argv[1], "w", encoding="utf-8").write(html)
EOF

printf '<p>Register 40001: 230.5 V</p>' > "$work/small.html"

# measure_orvo BUILD NAME: the report and the one-paragraph document through
# saveFile.html of an orvo from BUILD, in a folder of its own, on a free port,
# without a display. Leaves its peak resident memory in "$work/NAME.rss".
measure_orvo() {
  local from="$1" name="$2"
  start_orvo "$work/$name" "$from" "maxMultiPartSize=64000000\n"
  local post="curl -sS --fail -F filename=report.pdf http://127.0.0.1:$port/saveFile.html"
  hyperfine --warmup 1 --runs 10 --export-json "$work/$name.json" -n "$name" \
    "$post -o '$work/$name.pdf' -F 'fileContent=<$work/report.html'" >&2
  hyperfine --warmup 2 --runs 20 --export-json "$work/$name-small.json" -n "$name-small" \
    "$post -o '$work/$name-small.pdf' -F 'fileContent=<$work/small.html'" >&2
  awk '/VmHWM/ {print $2}' "/proc/$orvo_pid/status" > "$work/$name.rss"
  kill "$orvo_pid"; wait "$orvo_pid" 2>/dev/null || true
  orvo_pid=""
}

measure_orvo "$build" orvo
[ -z "$baseline" ] || measure_orvo "$baseline" baseline

# The renderer on its own, as orvo starts it: start-up, layout, exit.
renderer="env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR='$work/orvo/runtime' '$build/orvo' --render-pdf"
hyperfine --warmup 2 --runs 20 --export-json "$work/renderer-small.json" -n renderer-small \
  "$renderer < '$work/small.html' > '$work/renderer-small.pdf'" >&2
renderer_rss_kb="$( { /usr/bin/time -f '%M' sh -c "$renderer < '$work/report.html' > /dev/null" ; } 2>&1 | tail -1)"

chromium_cmd="chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update --disable-sync --no-first-run --user-data-dir='$work/chromium-profile' --no-pdf-header-footer --print-to-pdf='$work/chromium.pdf' 'file://$work/report.html' >/dev/null 2>&1"
hyperfine --warmup 1 --runs 5 --export-json "$work/chromium.json" -n chromium "$chromium_cmd" >&2

row() { # name json pdf
  /usr/bin/python3 - "$1" "$2" "$3" <<'EOF'
import json, os, re, subprocess, sys
name, result, pdf = sys.argv[1:]
r = json.load(open(result))["results"][0]
info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True).stdout
pages = re.search(r"Pages:\s+(\d+)", info).group(1)
size = re.search(r"Page size:\s+(.*)", info).group(1).strip()
print("| %s | %.0f | %.0f | %.0f | %s | %s | %d |" % (name, r["mean"] * 1000, r["min"] * 1000, r["max"] * 1000,
                                                     pages, size, os.path.getsize(pdf) // 1024))
EOF
}

{
  echo "# HTML to PDF: a 20-page table report"
  echo
  echo "$(date -u +%Y-%m-%d), $(nproc) cores, $(uname -m); report HTML $(( $(stat -c %s "$work/report.html") / 1024 )) KiB, 1130 table rows."
  echo "orvo: POST saveFile.html (multipart) to the running binary, response read in full (curl); orvo starts a renderer process (orvo --render-pdf) for every PDF."
  echo "chromium: a new headless browser per run, --print-to-pdf of the same file (its @page rule asks for A4 with the same 4 mm margins; orvo ignores it)."
  echo "one paragraph: the same POST with a one-line document, i.e. what every PDF costs besides its layout; renderer alone: orvo --render-pdf run directly on it."
  [ -z "$baseline" ] || echo "baseline: ${BASELINE_LABEL:-$baseline/orvo}, measured in the same run."
  echo
  echo "| renderer | mean ms | min ms | max ms | pages | page size | PDF KiB |"
  echo "|---|---:|---:|---:|---:|---|---:|"
  row orvo "$work/orvo.json" "$work/orvo.pdf"
  [ -z "$baseline" ] || row "baseline" "$work/baseline.json" "$work/baseline.pdf"
  row chromium "$work/chromium.json" "$work/chromium.pdf"
  row "orvo, one paragraph" "$work/orvo-small.json" "$work/orvo-small.pdf"
  [ -z "$baseline" ] || row "baseline, one paragraph" "$work/baseline-small.json" "$work/baseline-small.pdf"
  row "renderer alone, one paragraph" "$work/renderer-small.json" "$work/renderer-small.pdf"
  if [ -n "$baseline" ]; then
    echo
    /usr/bin/python3 - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
# The fastest runs are the least disturbed by other work on the machine.
result = lambda name: json.load(open("%s/%s.json" % (work, name)))["results"][0]
ms = lambda name, key: result(name)[key] * 1000
print("Starting a renderer process adds about %.0f ms to every PDF (fastest runs of the one-paragraph document: "
      "%.0f ms against %.0f ms for the baseline; medians %.0f against %.0f ms). On the report the fastest runs "
      "differ by %+.0f ms, the medians by %+.0f ms."
      % (ms("orvo-small", "min") - ms("baseline-small", "min"), ms("orvo-small", "min"), ms("baseline-small", "min"),
         ms("orvo-small", "median"), ms("baseline-small", "median"), ms("orvo", "min") - ms("baseline", "min"),
         ms("orvo", "median") - ms("baseline", "median")))
EOF
  fi
  echo
  echo "orvo peak resident memory after the runs: $(( $(cat "$work/orvo.rss") / 1024 )) MiB (the server process; each renderer is a process of its own)."
  [ -z "$baseline" ] || echo "baseline peak resident memory after the runs: $(( $(cat "$work/baseline.rss") / 1024 )) MiB (whole process)."
  echo "renderer peak resident memory for the report: $(( renderer_rss_kb / 1024 )) MiB."
} | tee "$here/results-pdf.md"
