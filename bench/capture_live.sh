#!/usr/bin/env bash
# Live capture benchmark: Ternwatch and tcpdump capture the same veth in a
# network namespace while tcpreplay sends a generated capture of COUNT SYN
# frames from the peer namespace. Reports each process's CPU time per packet
# (utime+stime from /proc/PID/stat) and the ratio, what each kept (tcpdump:
# its own count and kernel drops; Ternwatch: detection lines logged, and in
# the ignored case the probe SYNs, one frame in PROBE_EVERY, that it logged),
# peak RSS of Ternwatch, idle CPU and the SIGINT shutdown time.
#
#   bench/capture_live.sh [BIN_DIR]      (default: build/bin beside this file)
#   env: COUNT (1000000), RATE_IGNORED / RATE_DISTINCT (packets/s: 300000 /
#        150000), IDLE_SECONDS (10), CASES ("ignored distinct"), PROBE_EVERY (1000; 0: no probes),
#        PERF_OUT (prefix: perf stat of both processes during the replay)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-${TW_BIN_DIR:-$here/../build/bin}}" && pwd)
count=${COUNT:-1000000}
rate_ignored=${RATE_IGNORED:-300000}
rate_distinct=${RATE_DISTINCT:-150000}
idle_seconds=${IDLE_SECONDS:-10}
cases=${CASES:-"ignored distinct"}
probe_every=${PROBE_EVERY:-1000}
ignored_port=9
scan_port=80

[[ $(id -u) == 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in tcpdump tcpreplay ip timeout; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
for b in Ternwatch pcap_gen; do
  [[ -x $bin/$b ]] || { echo "missing $bin/$b (build it first)" >&2; exit 1; }
done

clk=$(getconf CLK_TCK)
work=$(mktemp -d /tmp/tw-capbench.XXXXXX)
started=()
# shellcheck source=../scripts/lib/netns.sh
source "$here/../scripts/lib/netns.sh"

cleanup() {
  for pid in "${started[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  sleep 0.3
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  tw_world_down
  rm -rf "$work"
}
trap cleanup EXIT

tw_world_up "b$$"
def=$TW_NS_DEF att=$TW_NS_ATT vdef=$TW_VETH_DEF vatt=$TW_VETH_ATT
# No IPv6 chatter (router solicitations) on the link during a run.
for ns in "$def" "$att"; do ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1; done

# CPU ticks (utime+stime, all threads) of a process; the fields after "(comm) ".
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
ns_per_packet() { awk -v t="$1" -v c="$clk" -v n="$count" 'BEGIN{printf "%.0f", t * 1e9 / c / n}'; }
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
log_lines() { grep -c "Scan detected on port" "$work/Ternwatch.log" 2>/dev/null || true; }

run_case() {
  local name=$1 mode=$2 rate=$3
  local pcap="$work/$name.pcap"
  echo "== case $name: $count SYNs ($mode), tcpreplay at $rate packets/s"
  if [[ $mode == ignored ]]; then
    "$bin/pcap_gen" ignored "$count" "$ignored_port" "$pcap" $([[ $probe_every -gt 0 ]] && echo "$probe_every")
  else
    "$bin/pcap_gen" distinct "$count" "$scan_port" "$pcap"
  fi
  rm -f "$work/Ternwatch.log"
  cat >"$work/config.yaml" <<YAML
blockDuration: 10m
maxScanAttempts: 100000000
device: $vdef
logging:
  filePath: $work/Ternwatch.log
  maxSizeMB: 4096
  backups: 1
ignoredPorts: [$ignored_port]
whitelistedIPs: []
YAML
  (cd "$work" && exec ip netns exec "$def" "$bin/Ternwatch") >"$work/tw.out" 2>&1 &
  local tw=$!
  started+=("$tw")
  ip netns exec "$def" tcpdump -i "$vdef" -p -s 1600 -w /dev/null tcp 2>"$work/tcpdump.err" &
  local td=$!
  started+=("$td")
  wait_for 10 grep -qs "Max scan attempts before blocking" "$work/Ternwatch.log" ||
    { echo "Ternwatch did not start:"; cat "$work/tw.out"; return 1; }
  wait_for 10 grep -q "listening on" "$work/tcpdump.err" || { echo "tcpdump did not start"; return 1; }
  sleep 1  # the capture opens right after the configuration block

  if [[ $idle_seconds -gt 0 ]]; then
    local i0 i1
    i0=$(cpu_ticks "$tw"); sleep "$idle_seconds"; i1=$(cpu_ticks "$tw")
    echo "idle: Ternwatch used $(( (i1 - i0) * 1000 / clk )) ms CPU in ${idle_seconds} s"
    idle_seconds=0
  fi

  local tw0 td0 tw1 td1
  tw0=$(cpu_ticks "$tw"); td0=$(cpu_ticks "$td")
  local t_start t_end
  t_start=$(date +%s.%N)
  local perf_pids=()
  if [[ -n ${PERF_OUT:-} ]]; then
    for p in tw td; do
      perf stat -e task-clock,context-switches,syscalls:sys_enter_futex,syscalls:sys_enter_poll \
        -p "${!p}" -o "$PERF_OUT.$name.$p" &
      perf_pids+=($!)
    done
  fi
  timeout 300 ip netns exec "$att" tcpreplay -q -i "$vatt" --pps="$rate" "$pcap" >"$work/replay.out" 2>&1 ||
    { echo "tcpreplay failed:"; cat "$work/replay.out"; return 1; }
  t_end=$(date +%s.%N)
  # Let both drain: until the log stops growing for a second (at most 60 s).
  local prev=-1 now
  for ((i = 0; i < 60; i++)); do
    now=$(log_lines); [[ $now == "$prev" ]] && break; prev=$now; sleep 1
  done
  tw1=$(cpu_ticks "$tw"); td1=$(cpu_ticks "$td")
  for p in "${perf_pids[@]}"; do kill -INT "$p"; wait "$p" || true; done
  local hwm
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$tw/status")

  kill -INT "$td"; wait "$td" || true
  local captured drops_td
  captured=$(awk '/packets captured/ {print $1}' "$work/tcpdump.err")
  drops_td=$(awk '/dropped by kernel/ {print $1}' "$work/tcpdump.err")
  local s0 s1 status=0
  s0=$(date +%s%N); kill -INT "$tw"; wait "$tw" || status=$?; s1=$(date +%s%N)
  started=()

  local lines sent
  lines=$(log_lines)
  sent=$(awk '/Actual:/ {print $2; exit}' "$work/replay.out")
  local tw_ns td_ns
  tw_ns=$(ns_per_packet $((tw1 - tw0))); td_ns=$(ns_per_packet $((td1 - td0)))
  echo "sent: $sent frames in $(awk -v a="$t_start" -v b="$t_end" 'BEGIN{printf "%.2f", b - a}') s"
  local expected=$count
  [[ $mode == ignored ]] && expected=$((probe_every > 0 ? count / probe_every : 0))
  echo "Ternwatch: $((tw1 - tw0)) ticks = ${tw_ns} ns/packet; 'Scan detected' lines $lines of $expected expected; VmHWM $((hwm / 1024)) MiB ($hwm kB)"
  echo "tcpdump:   $((td1 - td0)) ticks = ${td_ns} ns/packet; packets captured $captured; dropped by kernel $drops_td"
  echo "ratio Ternwatch/tcpdump CPU: $(awk -v a=$((tw1 - tw0)) -v b=$((td1 - td0)) 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
  echo "Ternwatch SIGINT to exit: $(( (s1 - s0) / 1000000 )) ms, exit status $status"
  if [[ $mode == distinct ]]; then
    echo "distinct sources logged: $(grep -o 'from 240\.[0-9.]*' "$work/Ternwatch.log" | sort -u | wc -l); block decisions: $(grep -c 'exceeded scan limit' "$work/Ternwatch.log" || true)"
  fi
}

for c in $cases; do
  case $c in
    ignored) run_case ignored ignored "$rate_ignored" ;;
    distinct) run_case distinct distinct "$rate_distinct" ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done
