# Shared by the benchmark scripts (sourced, not run).

# A free TCP port on 127.0.0.1.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_orvo WORK BUILD [EXTRA_LISTENER_KEYS]
# Starts orvo from BUILD in WORK/orvo on a free port, without a display and with
# its own per-user folders, and waits until it listens. Sets `port` and `orvo_pid`.
start_orvo() {
  local work="$1" build="$2" extra="${3:-}"
  port="$(free_port)"
  mkdir -p "$work/orvo/www" "$work/home/.config" "$work/runtime"
  chmod 700 "$work/runtime"
  cp "$build/orvo" "$work/orvo/orvo"
  printf '<!doctype html><title>Orvo</title>\n' > "$work/orvo/www/index.html"
  printf '[listener]\nport=%s\nhost=127.0.0.1\n%b[docroot]\npath=www\n' "$port" "$extra" > "$work/orvo/config.ini"
  env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen HOME="$work/home" \
    XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/runtime" \
    "$work/orvo/orvo" -r > "$work/orvo.out" 2> "$work/orvo.err" &
  orvo_pid=$!
  for _ in $(seq 1 100); do
    grep -q "listening on" "$work/orvo.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "orvo did not start" >&2
  cat "$work/orvo.err" >&2
  exit 1
}

# require_build BUILD TOOL...
# Stops the script unless BUILD holds an orvo binary and every TOOL is installed.
require_build() {
  local build="$1" tool
  shift
  [ -x "$build/orvo" ] || { echo "no orvo binary in $build: build first" >&2; exit 1; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
  done
}

# stop_all PID...
# Ends the benchmark's own processes (empty PIDs are skipped) and waits for them.
stop_all() {
  local pid
  for pid in "$@"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
}

# start_fixture_slave WORK FIXTURE-ARGUMENTS...
# Starts the fixture Modbus slave over TCP with the given arguments (port and
# registers among them) and waits until it listens. Sets `slave_pid` and
# `slave_port`; its output goes to WORK/slave.out, its errors to WORK/slave.err.
start_fixture_slave() {
  local work="$1"
  shift
  : > "$work/slave.out"
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../tests/fixtures/modbus_slave.py" "$@" \
    > "$work/slave.out" 2>> "$work/slave.err" &
  slave_pid=$!
  slave_port=""
  for _ in $(seq 1 100); do
    slave_port="$(sed -n 's/^READY tcp 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/slave.out")"
    [ -n "$slave_port" ] && return 0
    sleep 0.05
  done
  echo "the slave did not start" >&2
  cat "$work/slave.err" >&2
  exit 1
}

# write_results FILE
# Writes the tables read from standard input to FILE, keeping whatever follows
# the line "<!-- notes -->" in FILE (findings written by hand).
write_results() {
  local file="$1" tables notes=""
  tables=$(cat)
  [ -f "$file" ] && notes=$(sed -n '/^<!-- notes -->$/,$p' "$file")
  {
    echo "$tables"
    if [ -n "$notes" ]; then
      echo
      echo "$notes"
    fi
  } > "$file"
}
