#!/usr/bin/env bash
# Live capture benchmark: Ternwatch and tcpdump capture the same veth in a
# network namespace while tcpreplay sends a generated capture of COUNT
# frames from the peer namespace. Reports each process's CPU time per packet
# (the run time of all its threads, /proc/PID/task/*/schedstat) and the
# ratio, what each kept (tcpdump:
# its own count and kernel drops; Ternwatch: detection lines logged, and in
# the ignored case the probe SYNs, one frame in PROBE_EVERY, that it logged),
# peak RSS of Ternwatch, idle CPU and the SIGINT shutdown time.
#
#   bench/capture_live.sh [BIN_DIR]      (default: build/bin beside this file)
#   env: COUNT (1000000), RATE_IGNORED / RATE_DISTINCT / RATE_ACK (packets/s:
#        300000 / 150000 / 300000; "top": tcpreplay --topspeed), IDLE_SECONDS (10),
#        CASES ("ignored distinct"; also "ack": plain ACK segments of established
#        traffic, with probes as for "ignored"; "ignored6", "distinct6", "ack6":
#        the same cases in IPv6 frames, the daemon with ipv6: true, forged
#        sources each a /64 of their own in 2001:db8:1000::/36; "one64": COUNT
#        SYNs from as many random addresses inside one /64 at RATE_ONE64
#        (100000), with maxScanAttempts COUNT - 1, so that one block decision,
#        after the last SYN, shows that they were all counted as one unit),
#        PROBE_EVERY (1000; 0: no probes), ONE64_FIREWALL (nftables),
#        PERF_OUT (prefix: perf stat of both processes during the replay)
#   Each case ends with one line "RESULT case=... key=value ..." for scripts.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-${TW_BIN_DIR:-$here/../build/bin}}" && pwd)
count=${COUNT:-1000000}
rate_ignored=${RATE_IGNORED:-300000}
rate_distinct=${RATE_DISTINCT:-150000}
rate_ack=${RATE_ACK:-300000}
rate_one64=${RATE_ONE64:-100000}
one64_firewall=${ONE64_FIREWALL:-nftables}
idle_seconds=${IDLE_SECONDS:-10}
cases=${CASES:-"ignored distinct"}
probe_every=${PROBE_EVERY:-1000}
ignored_port=9
scan_port=80

# shellcheck source=../scripts/lib/netns.sh
source "$here/../scripts/lib/netns.sh"
# shellcheck source=../scripts/lib/bench.sh
source "$here/../scripts/lib/bench.sh"
# shellcheck disable=SC2086 # CASES is a list of words
bench_scenarios ignored distinct ack ignored6 distinct6 ack6 one64 -- $cases
bench_preflight "$bin" "Ternwatch pcap_gen" tcpdump tcpreplay ip timeout

bench_scratch tw-capbench
started=()

cleanup() {
  for pid in "${started[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  sleep 0.3
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  bench_cleanup
}
trap cleanup EXIT

bench_world_up "b$$"
def=$TW_NS_DEF att=$TW_NS_ATT vdef=$TW_VETH_DEF vatt=$TW_VETH_ATT

# CPU time in ns (user and system, all live threads) of a process: the first
# field of each thread's schedstat. Finer than the 10 ms ticks of
# /proc/PID/stat, which matters when one side uses almost nothing.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }
# The daemon and its capture reader process (its child of the same name;
# the children sudo runs are named otherwise).
tw_pids() {
  local c
  echo "$1"
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [[ $(cat /proc/"$c"/comm 2>/dev/null) == Ternwatch ]] && echo "$c"
  done
  return 0
}
# CPU time of the daemon and its reader together.
tw_cpu_ns() {
  local s=0 p
  for p in $(tw_pids "$1"); do s=$((s + $(cpu_ns "$p"))); done
  echo "$s"
}
# rss_sampler PID FILE: every 0.1 s while PID lives, the resident memory of
# the daemon and its reader added up (the capture ring is mapped in the
# reader only, so it counts once); the peak so far goes to FILE, in kB.
rss_sampler() {
  local peak=0 sum p kb
  while kill -0 "$1" 2>/dev/null; do
    sum=0
    for p in $(tw_pids "$1"); do
      kb=$(awk '/VmRSS/ {print $2}' /proc/"$p"/status 2>/dev/null)
      sum=$((sum + ${kb:-0}))
    done
    if ((sum > peak)); then peak=$sum; echo "$peak" >"$2"; fi
    sleep 0.1
  done
}
ns_per_packet() { awk -v t="$1" -v n="$count" 'BEGIN{printf "%.1f", t / n}'; }
log_lines() { grep -cE "$TW_SCAN_RE" "$work/Ternwatch.log" 2>/dev/null || true; }

# run_case NAME MODE RATE [6]: one case; with 6, IPv6 frames and the daemon
# with ipv6: true.
run_case() {
  local name=$1 mode=$2 rate=$3 family=${4:-4}
  local pcap="$work/$name.pcap"
  local gen=("$bin/pcap_gen") extra=() limit=100000000
  if [[ $family == 6 ]]; then
    gen+=(--ipv6)
    extra=("ipv6: true")
  fi
  echo "== case $name: $count frames ($mode$([[ $family == 6 ]] && echo ", IPv6")), tcpreplay at $rate packets/s"
  if [[ $mode == ignored || $mode == ack ]]; then
    local port=$ignored_port
    [[ $mode == ack ]] && port=$scan_port
    "${gen[@]}" "$mode" "$count" "$port" "$pcap" $([[ $probe_every -gt 0 ]] && echo "$probe_every")
  elif [[ $mode == one64 ]]; then
    "${gen[@]}" one64 "$count" "$scan_port" "$pcap"
    limit=$((count - 1))
    extra+=("firewall: $one64_firewall")
  else
    "${gen[@]}" distinct "$count" "$scan_port" "$pcap"
  fi
  rm -f "$work/Ternwatch.log"
  bench_config "$work/config.yaml" "$vdef" "$work" "$work/Ternwatch.log" 10m "$limit" \
    "  backups: 1" "ignoredPorts: [$ignored_port]" "whitelistedIPs: []" "${extra[@]}"
  (cd "$work" && exec ip netns exec "$def" "$bin/Ternwatch") >"$work/tw.out" 2>&1 &
  local tw=$!
  started+=("$tw")
  ip netns exec "$def" tcpdump -i "$vdef" -p -s 1600 -w /dev/null tcp 2>"$work/tcpdump.err" &
  local td=$!
  started+=("$td")
  tw_wait_for 10 has_line "$work/Ternwatch.log" "$TW_STARTED_RE" ||
    { echo "Ternwatch did not start:"; cat "$work/tw.out"; return 1; }
  tw_wait_for 10 has_line "$work/tcpdump.err" "listening on" || { echo "tcpdump did not start"; return 1; }
  sleep 1  # the capture opens right after the configuration block

  if [[ $idle_seconds -gt 0 ]]; then
    local i0 i1
    i0=$(tw_cpu_ns "$tw"); sleep "$idle_seconds"; i1=$(tw_cpu_ns "$tw")
    echo "idle: Ternwatch used $(( (i1 - i0) / 1000000 )) ms CPU in ${idle_seconds} s"
    idle_seconds=0
  fi

  local tw0 td0 tw1 td1
  rm -f "$work/rss.peak"
  rss_sampler "$tw" "$work/rss.peak" &
  local sampler=$!
  tw0=$(tw_cpu_ns "$tw"); td0=$(cpu_ns "$td")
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
  local pace=--pps="$rate"
  [[ $rate == top ]] && pace=--topspeed
  timeout 300 ip netns exec "$att" tcpreplay -q -i "$vatt" "$pace" "$pcap" >"$work/replay.out" 2>&1 ||
    { echo "tcpreplay failed:"; cat "$work/replay.out"; return 1; }
  t_end=$(date +%s.%N)
  # Let both drain: until the log stops growing for a second (at most 60 s).
  local prev=-1 now
  for ((i = 0; i < 60; i++)); do
    now=$(log_lines); [[ $now == "$prev" ]] && break; prev=$now; sleep 1
  done
  tw1=$(tw_cpu_ns "$tw"); td1=$(cpu_ns "$td")
  for p in "${perf_pids[@]}"; do kill -INT "$p"; wait "$p" || true; done
  # Peak resident memory: the daemon's own peak, or, with a reader process
  # beside it, the peak of the two added up (sampled), whichever is more.
  local hwm reader_hwm=0 sampled=0 readers
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$tw/status")
  readers=$(tw_pids "$tw" | tail -n +2)
  for p in $readers; do reader_hwm=$(awk '/VmHWM/ {print $2}' "/proc/$p/status"); done
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  if [[ -s $work/rss.peak ]]; then sampled=$(cat "$work/rss.peak"); fi
  if [[ -n $readers ]]; then
    echo "resident: daemon peak $((hwm / 1024)) MiB (the ring was mapped here until the reader started), reader peak $((reader_hwm / 1024)) MiB, both together at most $((sampled / 1024)) MiB (sampled)"
    ((sampled > hwm)) && hwm=$sampled
  fi

  # What the kernel filter let through to the capture (the daemon's own
  # count), asked once the CPU times and the memory are read: with the
  # iptables backend the answer starts a listing through sudo.
  local passed
  passed=$("$bin/Ternwatch" --metrics --socket "$work/control.sock" 2>/dev/null |
    awk '$1 == "ternwatch_captured_packets_total" { print $2 }')

  local td_hwm
  td_hwm=$(awk '/VmHWM/ {print $2}' "/proc/$td/status")
  kill -INT "$td"; wait "$td" || true
  local captured drops_td
  captured=$(tcpdump_captured "$work/tcpdump.err")
  drops_td=$(tcpdump_dropped "$work/tcpdump.err")
  local s0 s1 status=0
  s0=$(date +%s%N); kill -INT "$tw"; wait "$tw" || status=$?; s1=$(date +%s%N)
  started=()

  local lines sent
  lines=$(log_lines)
  sent=$(replay_sent "$work/replay.out")
  local tw_ns td_ns
  tw_ns=$(ns_per_packet $((tw1 - tw0))); td_ns=$(ns_per_packet $((td1 - td0)))
  local secs
  secs=$(awk -v a="$t_start" -v b="$t_end" 'BEGIN{printf "%.2f", b - a}')
  echo "sent: $sent frames in $secs s"
  local expected=$count
  [[ $mode == ignored || $mode == ack ]] && expected=$((probe_every > 0 ? count / probe_every : 0))
  local ratio
  ratio=$(awk -v a=$((tw1 - tw0)) -v b=$((td1 - td0)) 'BEGIN{ if (b > 0) printf "%.3f", a / b; else print "n/a" }')
  echo "Ternwatch: $(( (tw1 - tw0) / 1000000 )) ms CPU = ${tw_ns} ns/packet; 'Scan detected' lines $lines of $expected expected; VmHWM $((hwm / 1024)) MiB ($hwm kB)"
  echo "tcpdump:   $(( (td1 - td0) / 1000000 )) ms CPU = ${td_ns} ns/packet; packets captured $captured; dropped by kernel $drops_td"
  echo "ratio Ternwatch/tcpdump CPU: $ratio"
  echo "Ternwatch SIGINT to exit: $(( (s1 - s0) / 1000000 )) ms, exit status $status"
  local distinct=0
  if [[ $mode == distinct && $family == 4 ]]; then
    distinct=$(grep -o 'from 240\.[0-9.]*' "$work/Ternwatch.log" | sort -u | wc -l)
    echo "distinct sources logged: $distinct; block decisions: $(grep -cE "$TW_EXCEEDED_RE" "$work/Ternwatch.log" || true)"
  elif [[ $mode == distinct ]]; then
    distinct=$({ grep -oE 'from 2001:db8:1[0-9a-f]{3}:[0-9a-f:]*$' "$work/Ternwatch.log" || true; } | sort -u | wc -l)
    echo "distinct /64 sources logged: $distinct; block decisions: $(grep -cE "$TW_EXCEEDED_RE" "$work/Ternwatch.log" || true)"
  elif [[ $mode == one64 ]]; then
    distinct=$({ grep -oE 'from 2001:db8:64:64:[0-9a-f:]*$' "$work/Ternwatch.log" || true; } | sort -u | wc -l)
  fi
  local tail=
  [[ $family == 6 ]] && tail=" family=6"
  if [[ $mode == one64 ]]; then
    # The decision names the unit, and follows the attempt that went over
    # the limit: with one tracker entry for the whole /64, the last one.
    local decisions units after blocks
    decisions=$(grep -cE "$TW_EXCEEDED_RE" "$work/Ternwatch.log" || true)
    units=$(messages "$work/Ternwatch.log" | sed -nE "s/^IP ([^ ]+) $TW_EXCEEDED_RE.*/\1/p" | sort -u | paste -sd, -)
    after=$(awk -v scan="$TW_SCAN_RE" -v over="$TW_EXCEEDED_RE" '$0 ~ scan { n++ } $0 ~ over { print n; exit }' \
      "$work/Ternwatch.log")
    blocks=$(messages "$work/Ternwatch.log" | sed -nE "s/^$TW_BLOCKING_RE(.*)/\1/p" | sort -u | paste -sd, -)
    echo "addresses logged: $distinct distinct; block decisions: $decisions (${units:-none}), the first after attempt ${after:-none}; blocked: ${blocks:-none}"
    tail+=" decisions=$decisions units=${units:-none} decided_after=${after:-none} blocks=${blocks:-none}"
  fi
  echo "RESULT case=$name sent=$sent seconds=$secs tw_ns=$tw_ns td_ns=$td_ns ratio=$ratio logged=$lines" \
    "expected=$expected distinct=$distinct hwm_kb=$hwm td_captured=$captured td_dropped=$drops_td td_hwm_kb=$td_hwm$tail passed=${passed:-?}"
}

for c in "${scenarios[@]}"; do
  case $c in
    ignored) run_case ignored ignored "$rate_ignored" ;;
    distinct) run_case distinct distinct "$rate_distinct" ;;
    ack) run_case ack ack "$rate_ack" ;;
    ignored6) run_case ignored6 ignored "$rate_ignored" 6 ;;
    distinct6) run_case distinct6 distinct "$rate_distinct" 6 ;;
    ack6) run_case ack6 ack "$rate_ack" 6 ;;
    one64) run_case one64 one64 "$rate_one64" 6 ;;
  esac
done
