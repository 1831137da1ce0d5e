#!/usr/bin/env bash
# Black-box tests of Ternwatch start-up and shutdown: root check, config
# errors, log file creation, the line prefix, SIGINT and capture errors.
# Runs as root; the daemon runs inside a network namespace of its own so
# its capture and any firewall command stay away from this host.
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib/check.sh"
source "$(dirname "$0")/../../scripts/lib/netns.sh"

ns="tw-dm-$$"
tw_capture_user || { fail "the capture user _ternwatch exists"; tw_finish; }
scratch=$(mktemp -d /run/tw-daemon.XXXXXX)
chmod 755 "$scratch"
bin=$(tw_reachable_copy "${TW_BIN_DIR:?}/Ternwatch" "$scratch/bin") || { rm -rf "$scratch"; fail "copy of Ternwatch for user 65534"; tw_finish; }
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up

stamp_re='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'

# run_case <dir> [runner...]: runs the daemon in <dir>, leaves stdout, stderr, status.
run_case() {
  local dir=$1
  shift
  (cd "$dir" && timeout 20 "$@" "$bin" >"$dir/stdout" 2>"$dir/stderr" </dev/null)
  echo $? >"$dir/status"
}

stderr_is() { # stderr_is <dir> <message>: exactly one fatal line with the prefix
  local dir=$1 want=$2
  [ "$(wc -l <"$dir/stderr")" -eq 1 ] && grep -qxE "$stamp_re $(sed 's/[][\.*^$()+?{}|]/\\&/g' <<<"$want")" "$dir/stderr"
}
status_is() { [ "$(cat "$1/status")" = "$2" ]; }

# --- not root: refused before anything is read
d=$scratch/notroot && mkdir -p "$d" && chmod 777 "$d"
printf 'blockDuration: [\n' >"$d/config.yaml"
run_case "$d" setpriv --reuid=65534 --regid=65534 --clear-groups
check "unprivileged start is refused with the root message" stderr_is "$d" "This program must be run as root (sudo)"
check "unprivileged start exits 1" status_is "$d" 1

# --- configuration errors: (dir name, config text or MISSING, expected message)
config_case() {
  local name=$1 text=$2 want=$3 d=$scratch/$1
  mkdir -p "$d"
  [ "$text" = MISSING ] || printf '%s' "$text" >"$d/config.yaml"
  run_case "$d" ip netns exec "$ns"
  check "$name: fatal line" stderr_is "$d" "$want"
  check "$name: exit 1" status_is "$d" 1
}
config_case missing MISSING \
  "Configuration error: failed to read config file: open config.yaml: no such file or directory"
config_case no_unit $'blockDuration: 30\n' \
  'Configuration error: invalid blockDuration format: time: missing unit in duration "30"'
config_case empty '' \
  'Configuration error: invalid blockDuration format: time: invalid duration ""'
config_case blank_unit $'blockDuration: 1h 30m\n' \
  'Configuration error: invalid blockDuration format: time: unknown unit "h " in duration "1h 30m"'
d=$scratch/duplicate && mkdir -p "$d"
printf 'blockDuration: 1m\ndevice: lo\ndevice: eth0\n' >"$d/config.yaml"
run_case "$d" ip netns exec "$ns"
check "duplicate key: parse error" grep -qE "^$stamp_re Configuration error: failed to parse config: " "$d/stderr"
check "duplicate key: exit 1" status_is "$d" 1

# --- logger cannot be created: the log directory's parent is a file
d=$scratch/badlog && mkdir -p "$d" && : >"$d/afile"
printf 'blockDuration: 1m\ndevice: lo\ncontrolSocket: %s\nlogging:\n  filePath: %s\n' "$d/control.sock" "$d/afile/sub/x.log" >"$d/config.yaml"
run_case "$d" ip netns exec "$ns"
check "unusable log directory: fatal line" \
  grep -qE "^$stamp_re Failed to initialize logger: failed to create log directory: " "$d/stderr"
check "unusable log directory: exit 1" status_is "$d" 1

# --- a control socket below a directory another user owns, or one others may
# write: refused before the log is opened, nothing made there.
unsafe_socket_case() { # unsafe_socket_case NAME OWNER MODE: the socket's parent directory
  local d=$scratch/$1
  mkdir -p "$d/up/sock" && chown "$2" "$d/up" && chmod "$3" "$d/up"
  printf 'blockDuration: 1m\ndevice: lo\ncontrolSocket: %s\nlogging:\n  filePath: %s\n' \
    "$d/up/sock/control.sock" "$d/tw.log" >"$d/config.yaml"
  run_case "$d" ip netns exec "$ns"
  check "$1: fatal line" stderr_is "$d" "Control socket error: unsafe control socket directory: $4"
  check "$1: exit 1, no log, no socket" eval 'status_is "$d" 1 && ! test -e "$d/tw.log" && ! test -e "$d/up/sock/control.sock"'
}
unsafe_socket_case sock_owner 65534:65534 755 "$scratch/sock_owner/up is owned by uid 65534, not by root"
unsafe_socket_case sock_writable 0:0 775 "$scratch/sock_writable/up is writable by group or others (mode 0775)"

# --- a normal run: directory and file created with their modes, existing log
# appended to, prefix with the time in the configured layout, SIGINT stops
# it with status 0.
wait_for_line() { # wait_for_line <file> <fixed text>: up to 10 s
  local i
  for i in $(seq 100); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
d=$scratch/run && mkdir -p "$d"
log=$d/logs/deeper/tw.log
cat >"$d/config.yaml" <<YAML
blockDuration: 90s
maxScanAttempts: 1000
device: lo
controlSocket: $d/control.sock
logging:
  filePath: $log
  timestampFormat: "Jan _2 2006 15:04:05"
YAML
(cd "$d" && umask 022 && exec ip netns exec "$ns" "$bin" >"$d/stdout" 2>"$d/stderr") &
pid=$!
pids+=("$pid")
check "running line is logged" wait_for_line "$log" "Running... Press Ctrl+C to stop"
check "log directory tree created with mode 755" test "$(stat -c %a "$d/logs/deeper")" = 755
check "log file created with mode 640" test "$(stat -c %a "$log")" = 640
check "the running line carries a time prefix in the configured layout" \
  grep -qxE '\[[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\] Running\.\.\. Press Ctrl\+C to stop' "$log"
check "configuration block is logged" wait_for_line "$log" "  Block duration: 2 minutes"
# A second interrupt right behind the first changes nothing: one Stopping line, status 0.
kill -INT "$pid"
kill -INT "$pid" 2>/dev/null
wait "$pid"
status=$?
check "SIGINT: exit status 0" test "$status" -eq 0
check "SIGINT: Stopping... is the last line" sh -c "tail -n 1 '$log' | grep -qE '\] Stopping\.\.\.$'"
check "second SIGINT: Stopping... is logged once" test "$(grep -c 'Stopping\.\.\.' "$log")" -eq 1
# Every line of the run carries a time prefix in the configured layout (the
# time each line was written: tests/daemon/line_times.sh).
check "every line of the run carries a prefix in the configured layout" \
  test "$(grep -cvE '^\[[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\] ' "$log")" -eq 0
lines_before=$(wc -l <"$log")

# Second run appends to the same file.
(cd "$d" && exec ip netns exec "$ns" "$bin" >"$d/stdout" 2>"$d/stderr") &
pid=$!
pids+=("$pid")
wait_for_line "$log" "Max scan attempts before blocking: 1000" >/dev/null
for i in $(seq 100); do [ "$(grep -c 'Running\.\.\.' "$log")" -ge 2 ] && break; sleep 0.1; done
kill -INT "$pid"
wait "$pid"
check "an existing log is appended to, not truncated" \
  test "$(wc -l <"$log")" -gt "$lines_before" -a "$(grep -c 'Stopping\.\.\.' "$log")" -eq 2

# --- a device that does not exist: the configuration block, then the capture error, status 1.
d=$scratch/nodev && mkdir -p "$d"
printf 'blockDuration: 1m\ndevice: nosuchdev0\ncontrolSocket: %s\nlogging:\n  filePath: %s\n' "$d/control.sock" "$d/tw.log" >"$d/config.yaml"
run_case "$d" ip netns exec "$ns"
check "missing device: exit 1" status_is "$d" 1
check "missing device: Sniffer error logged" grep -qE '\] Sniffer error: error opening device nosuchdev0: ' "$d/tw.log"
device_line=$(grep -nF '  Device: nosuchdev0' "$d/tw.log" | head -n 1 | cut -d: -f1)
error_line=$(grep -n '\] Sniffer error: ' "$d/tw.log" | head -n 1 | cut -d: -f1)
check "missing device: configuration block logged first" \
  test -n "$device_line" -a -n "$error_line" -a "${device_line:-0}" -lt "${error_line:-0}"
check "missing device: no Stopping line" sh -c "! grep -q 'Stopping' '$d/tw.log'"

tw_finish
