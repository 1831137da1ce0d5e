# Helpers shared by the live attack benchmarks (bench/under_attack.sh,
# bench/distributed_scan.sh): a fresh two-namespace world per scenario with
# the daemon, ternbell and the captures that time what was sent, plus the
# log-reading functions their figures are built from. Brings in
# scripts/lib/netns.sh and scripts/lib/bench.sh. The caller sets:
#   work bin DEF A B PROBE MAX_ATTEMPTS DRAIN_MAX QUIET_SECONDS real_sudo
# and may set, before attack_up:
#   ATTACK_CONFIG   extra lines for the daemon's config.yaml
#   ATTACK_STAMPS   array: more substrings whose log lines are time-stamped
#   ATTACK_WIRE_FILTER  the attacker-side capture's filter (default: SYNs)
#   helpers         where log_stamp comes from (default: bin)
#   STAMP           how the daemon's log is followed for line times: "poll"
#                   (the default) reads it every STAMP_POLL_MS ms (1) with no
#                   watch on it; "inotify" is woken by every write, which
#                   the daemon pays for in each write (an event queued and a
#                   wake-up per line). Polled, a line's stamp comes up to
#                   STAMP_POLL_MS after its write, never before.
# attack_up sets run (the scenario's directory) and tw_pid.

# shellcheck source=netns.sh
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"
# shellcheck source=bench.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench.sh"

# attack_preflight TOOL...: ends the bench unless it runs as root with every
# TOOL on PATH and the daemon, ternbell and the bench's helpers built in bin.
attack_preflight() { bench_preflight "$bin" "Ternwatch ternbell pcap_gen log_stamp" "$@"; }

# stamp_of STAMPED N ERE: stamp of the Nth line whose text (without the
# stamp and without the log's "[...] " prefix) matches ERE.
stamp_of() {
  awk -v n="$2" -v re="$3" '{ t = $1; sub(/^[^ ]+ /, ""); sub(/^\[[^]]*\] /, "") }
    $0 ~ re && ++k == n { print t; exit }' "$1"
}
# since T0 T: "T - T0 s", or "never" when T is empty.
since() { if [[ -n $2 && -n $1 ]]; then echo "$(fix "$(calc "$2 - $1")") s"; else echo never; fi; }
within() { [[ -n $2 && -n $1 ]] && awk -v a="$1" -v b="$2" -v l="$3" 'BEGIN { exit !(b - a <= l) }'; }
file_size() { stat -c %s "$1" 2>/dev/null || echo 0; }

attack_world_n=0
ATTACK_CONFIG=${ATTACK_CONFIG:-}
ATTACK_STAMPS=()
ATTACK_WIRE_FILTER=${ATTACK_WIRE_FILTER:-}
# attack_up NAME [shim]: a fresh world for one scenario; sets run, tw_pid.
attack_up() {
  local name=$1 shim=${2:-}
  run=$work/$name
  mkdir -p "$run"
  attack_world_n=$((attack_world_n + 1))
  bench_world_up "u$$$attack_world_n" || return 1
  tw_world_add_attacker_addr "$B" && tw_world_add_attacker_addr "$PROBE" || return 1
  bench_config "$run/config.yaml" "$TW_VETH_DEF" "$run" "$run/tw.log" 10m "$MAX_ATTEMPTS" \
    "  backups: 1" "ignoredPorts: []" "whitelistedIPs: []"
  [[ -n $ATTACK_CONFIG ]] && printf '%s\n' "$ATTACK_CONFIG" >>"$run/config.yaml"
  [[ -n ${EXTRA_CONFIG:-} ]] && printf '%s\n' "$EXTRA_CONFIG" >>"$run/config.yaml"
  local path=$PATH
  if [[ -n $shim ]]; then
    mkdir -p "$run/shim"
    cat >"$run/shim/sudo" <<SH
#!/bin/bash
printf '%s %s\n' "\$EPOCHREALTIME" "\$*" >>"$run/sudo.starts"
exec "$real_sudo" "\$@"
SH
    chmod 755 "$run/shim" "$run/shim/sudo"
    : >"$run/sudo.starts"
    path=$run/shim:$PATH
  fi
  local syn="tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn"
  tw_spawn bell_pid "$TW_NS_DEF" "$run" "$run/bell.out" "$run/bell.err" "$bin/ternbell"
  # The reference: a capture tool printing each of A's and B's SYNs at once.
  tw_spawn ref_pid "$TW_NS_DEF" "$run" "$run/ref.txt" "$run/ref.err" \
    tcpdump -i "$TW_VETH_DEF" -p -s 1600 --immediate-mode -l -nn -tt "$syn and (src host $A or src host $B)"
  # What was sent, with kernel time stamps, seen from the attacker's end.
  tw_spawn wire_pid "$TW_NS_ATT" "$run" "$run/wire.out" "$run/wire.err" \
    tcpdump -i "$TW_VETH_ATT" -p -Q out -nn -s 128 -B 65536 -w "$run/wire.pcap" "${ATTACK_WIRE_FILTER:-$syn}"
  tw_wait_for 10 has_line "$run/ref.err" "listening on" && tw_wait_for 10 has_line "$run/wire.err" "listening on" ||
    { say "tcpdump did not start"; return 1; }
  "$bin/log_stamp" "$run/ref.txt" "$run/ref.stamped" " IP $B." &
  TW_SPAWNED_PIDS+=($!)
  local follow=()
  case ${STAMP:-poll} in
    poll) follow=("--poll-ms=${STAMP_POLL_MS:-1}") ;;
    inotify) ;;
    *) say "STAMP is poll or inotify"; return 1 ;;
  esac
  "${helpers:-$bin}/log_stamp" "${follow[@]}" "$run/tw.log" "$run/tw.stamped" "$B" "Redirecting IP" "Blocking IP" "Not logged:" "Not seen:" \
    "${ATTACK_STAMPS[@]}" &
  TW_SPAWNED_PIDS+=($!)
  tw_spawn tw_pid "$TW_NS_DEF" "$run" "$run/tw.out" "$run/tw.err" env PATH="$path" "$bin/Ternwatch"
  tw_wait_for 10 has_line "$run/tw.log" "$TW_RUNNING_RE" || { say "Ternwatch did not start"; cat "$run/tw.err" >&2; return 1; }
  # The capture is open once a probe SYN shows up in the log.
  local port
  for port in $(seq 7 26); do
    tw_in_att timeout 5 hping3 -q -S -a "$PROBE" -p "$port" -c 1 "$DEF" >/dev/null 2>&1
    tw_wait_for 1 has_line "$run/tw.log" "$TW_SCAN_RE $port from $(re_ip "$PROBE")$" && return 0
  done
  say "Ternwatch does not capture"
  return 1
}

# drain [DONE-CMD...]: wait until the log has not grown for QUIET_SECONDS
# (or, given DONE-CMD, until it succeeds), at most DRAIN_MAX seconds. Sets
# drain_end (when the log last grew) and drain_cut (1 when cut off).
drain() {
  local start=$EPOCHREALTIME prev=-1 size
  drain_cut=0
  drain_end=$EPOCHREALTIME
  while :; do
    size=$(file_size "$run/tw.log")
    if [[ $size != "$prev" ]]; then prev=$size; drain_end=$EPOCHREALTIME; fi
    if (($#)); then
      "$@" && return 0
    else
      awk -v a="$drain_end" -v b="$EPOCHREALTIME" -v q="$QUIET_SECONDS" 'BEGIN { exit !(b - a >= q) }' && return 0
    fi
    if awk -v a="$start" -v b="$EPOCHREALTIME" -v m="$DRAIN_MAX" 'BEGIN { exit !(b - a >= m) }'; then
      drain_cut=1
      return 0
    fi
    sleep 0.25
  done
}

# attack_down: stop the daemon, then the followers and captures.
attack_down() {
  kill -INT "$tw_pid" 2>/dev/null
  tw_wait_for 10 eval '! kill -0 '"$tw_pid"' 2>/dev/null'
  tw_world_down
}
