#!/usr/bin/env bash
# HTML to PDF: a 20-page table report rendered by orvo (POST to saveFile.html as
# multipart, through the real binary) and by headless Chromium from the same
# HTML, and how the renderer's time grows with the rows of the registers page's
# report table (1000 to 8000 rows). Prints Markdown tables and writes them to
# bench/results-pdf.md; what follows the line "<!-- notes -->" there (written by
# hand) is kept.
#
# Every PDF is made by a renderer process orvo starts ("orvo --render-pdf"); a
# one-paragraph document and the renderer run on its own show what that start
# costs. With a baseline build (e.g. one that renders inside the server) its
# two POST rows are measured as well, in the same run.
#
#   bench/pdf.sh [build-dir] [baseline-build-dir]      (default: build, none)
#
# BASELINE_LABEL describes the baseline in the results (default: its path).
# PDF_CURVE_ROWS lists the table sizes of the growth curve (default: 1000 2000 4000 8000).
# PDF_INSTRUCTIONS=1 also counts the renderer's instructions for every size with
# valgrind's callgrind: minutes more, but steady where other work on the machine
# makes wall time unreliable.
#
# Needs hyperfine, curl, chromium and poppler-utils (valgrind for the instruction
# counts). All traffic stays on 127.0.0.1.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build}"
baseline="${2:-}"
require_build "$build" hyperfine curl chromium pdfinfo
[ -z "$baseline" ] || [ -x "$baseline/orvo" ] || { echo "no orvo binary in $baseline" >&2; exit 1; }

work="$(mktemp -d)"
orvo_pid=""
cleanup() {
  stop_all "$orvo_pid"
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

# The growth curve: the renderer alone on the table www/modules/registers/report.js
# builds (a styled cell per value, collapsed borders), for each number of rows.
curve_rows="${PDF_CURVE_ROWS:-1000 2000 4000 8000}"
instructions() { # command: the instructions callgrind counts for the renderer it starts
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null sh -c "$1" 2>&1 >/dev/null \
    | awk '/refs:/ {gsub(",", "", $NF); if ($NF + 0 > most) most = $NF + 0} END {printf "%.0f\n", most}'
}
for n in $curve_rows; do
  /usr/bin/python3 - "$n" "$work/rows-$n.html" <<'PY'
import sys
n, out = int(sys.argv[1]), sys.argv[2]
cell = 'style="border:1px solid #999;padding:3px 6px"'
row = lambda cells: "<tr>" + "".join("<td %s>%s</td>" % (cell, c) for c in cells) + "</tr>"
head = "".join("<th %s>%s</th>" % (cell, h) for h in ["Name", "Table", "Address", "Unit", "Format", "Value"])
body = "".join(row(["Register %d" % i, "Holding registers", "4%04d" % (i + 1), "V" if i % 3 else "\u2014", "Float32 ABCD",
                    "%.2f" % (230 + (i % 97) * 0.13) if i % 13 else "Timeout: no answer from 192.168.1.7:502"])
               for i in range(n))
open(out, "w", encoding="utf-8").write(
    '<html><head><meta charset="utf-8"><title>Orvo register report</title></head>'
    '<body style="font-family:\'DejaVu Sans\',sans-serif;font-size:10pt"><h1>Register report</h1>'
    '<p>12/12/2026 \u00b7 TCP 127.0.0.1:502</p><table style="border-collapse:collapse" cellspacing="0"><tr>'
    + head + '</tr>' + body + '</table><p style="color:#666">Made with Orvo.</p></body></html>')
PY
  hyperfine --warmup 1 --runs 5 --export-json "$work/rows-$n.json" -n "rows-$n" \
    "$renderer < '$work/rows-$n.html' > '$work/rows-$n.pdf'" >&2
  { /usr/bin/time -f '%M' sh -c "$renderer < '$work/rows-$n.html' > /dev/null" ; } 2>&1 | tail -1 > "$work/rows-$n.rss"
  if [ "${PDF_INSTRUCTIONS:-0}" = 1 ]; then
    instructions "$renderer < '$work/rows-$n.html'" > "$work/rows-$n.ir"
  fi
  if [ -n "$baseline" ]; then
    base_renderer="env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR='$work/orvo/runtime' '$baseline/orvo' --render-pdf"
    hyperfine --runs 2 --export-json "$work/base-rows-$n.json" -n "base-rows-$n" \
      "$base_renderer < '$work/rows-$n.html' > '$work/base-rows-$n.pdf'" >&2
  fi
done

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
print("Against the baseline: the one-paragraph document (what every PDF costs besides its layout) %+.0f ms on the "
      "fastest runs (%.0f against %.0f ms; medians %.0f against %.0f ms); the report %+.0f ms on the fastest runs, "
      "%+.0f ms on the medians."
      % (ms("orvo-small", "min") - ms("baseline-small", "min"), ms("orvo-small", "min"), ms("baseline-small", "min"),
         ms("orvo-small", "median"), ms("baseline-small", "median"), ms("orvo", "min") - ms("baseline", "min"),
         ms("orvo", "median") - ms("baseline", "median")))
EOF
  fi
  echo
  /usr/bin/python3 - "$work" <<'PY'
import json, sys
result = lambda name: json.load(open("%s/%s.json" % (sys.argv[1], name)))["results"][0]
orvo, chromium = result("orvo"), result("chromium")
print("The report through saveFile.html is %.1fx as fast as Chromium on the means (%.0f against %.0f ms) and "
      "%.1fx on the fastest runs; the aim is 5x." % (chromium["mean"] / orvo["mean"], orvo["mean"] * 1000,
                                                     chromium["mean"] * 1000, chromium["min"] / orvo["min"]))
PY
  echo
  echo "## The renderer's time against the rows of the report table"
  echo
  echo "orvo --render-pdf run directly on the table www/modules/registers/report.js builds (six styled cells a row, collapsed borders), start-up included; five runs each; peak resident memory of the renderer."
  if [ "${PDF_INSTRUCTIONS:-0}" = 1 ]; then echo "Instructions: valgrind --tool=callgrind over the whole renderer process."; fi
  [ -z "$baseline" ] || echo "baseline: ${BASELINE_LABEL:-$baseline/orvo}, two runs each."
  echo
  /usr/bin/python3 - "$work" "$curve_rows" "${PDF_INSTRUCTIONS:-0}" "$baseline" <<'PY'
import json, re, subprocess, sys
work, sizes, counted, baseline = sys.argv[1], [int(n) for n in sys.argv[2].split()], sys.argv[3] == "1", sys.argv[4]
result = lambda name: json.load(open("%s/%s.json" % (work, name)))["results"][0]
pages = lambda pdf: re.search(r"Pages:\s+(\d+)", subprocess.run(["pdfinfo", pdf], capture_output=True,
                                                                 text=True).stdout).group(1)
count = lambda n: int(open("%s/rows-%d.ir" % (work, n)).read())
head, rule = "| rows | pages | mean ms | min ms | peak RSS MiB |", "|---:|---:|---:|---:|---:|"
if counted:
    head, rule = head + " instructions (millions) |", rule + "---:|"
if baseline:
    head, rule = head + " baseline mean ms | baseline pages |", rule + "---:|---:|"
print(head)
print(rule)
for n in sizes:
    r = result("rows-%d" % n)
    line = "| %d | %s | %.0f | %.0f | %d |" % (n, pages("%s/rows-%d.pdf" % (work, n)), r["mean"] * 1000,
                                               r["min"] * 1000, int(open("%s/rows-%d.rss" % (work, n)).read()) // 1024)
    if counted:
        line += " %.0f |" % (count(n) / 1e6)
    if baseline:
        line += " %.0f | %s |" % (result("base-rows-%d" % n)["mean"] * 1000, pages("%s/base-rows-%d.pdf" % (work, n)))
    print(line)
if len(sizes) > 1:
    first, last = sizes[0], sizes[-1]
    a, b = result("rows-%d" % first), result("rows-%d" % last)
    text = "\n%d rows take %.1fx the time of %d rows (means; fastest runs %.1fx" % (last, b["mean"] / a["mean"], first,
                                                                                    b["min"] / a["min"])
    if counted:
        text += "; instructions %.1fx" % (count(last) / count(first))
    text += "); the aim is at most 8.5x."
    if baseline:
        text += " The baseline: %.1fx." % (result("base-rows-%d" % last)["mean"] / result("base-rows-%d" % first)["mean"])
    print(text)
PY
  echo
  echo "orvo peak resident memory after the runs: $(( $(cat "$work/orvo.rss") / 1024 )) MiB (the server process; each renderer is a process of its own)."
  [ -z "$baseline" ] || echo "baseline peak resident memory after the runs: $(( $(cat "$work/baseline.rss") / 1024 )) MiB (whole process)."
  echo "renderer peak resident memory for the report: $(( renderer_rss_kb / 1024 )) MiB."
} > "$work/tables.md"
cat "$work/tables.md"
write_results "$here/results-pdf.md" < "$work/tables.md"
