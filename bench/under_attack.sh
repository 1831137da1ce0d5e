#!/usr/bin/env bash
# Under attack: can the daemon still see and block a second scanner while a
# first one, already blocked, keeps sending? Everything runs in network
# namespaces created here (defender 198.51.100.1 with ternbell, Ternwatch,
# real sudo and iptables; attacker namespace with scanners A and B), and is
# torn down on every way out. Prints one table, the reference beside each
# figure, and whether the target was met.
#
#   bench/under_attack.sh [SCENARIO...]     (default: all, 3-6 minutes)
#
# Scenarios:
#   syn1k, syn10k  A (198.51.100.2) sends hping3 SYNs at about 1,000/s for 5 s
#                  or 10,000/s for 3 s (one hping3 process per 1,000/s); it
#                  is blocked after 4 (maxScanAttempts 3). B (198.51.100.3) starts 1 s after A and sends 10
#                  SYNs 10 ms apart.
#   flood          A at 100,000 SYN/s for 3 s (tcpreplay of a generated
#                  capture), B as above; the daemon's "Not logged" and
#                  "Not seen" counts are added up against what was sent.
#   nmap           A = nmap -sS -T4 -p 1-2000, B as above. (On a veth nmap
#                  sends all 2,000 SYNs within about 50 ms, so they are all
#                  queued before A's block step ends.)
#   sudo           A at about 1,000 SYN/s for 5 s, with a counting shim named
#                  sudo first on the daemon's PATH: sudo starts from A's
#                  "Blocking IP" line until the daemon's log goes quiet,
#                  against one per second plus one per rule change.
#   established    1,000,000 plain ACK segments: CPU per packet against
#                  tcpdump -w /dev/null tcp on the same device (capture_live.sh).
#   ignored        1,000,000 SYNs to an ignored port, the same comparison.
#   distinct       1,000,000 SYNs from distinct sources at top speed: share logged.
#   rss            2,000,000 SYNs from distinct sources at 150,000/s: peak RSS.
#   established6, ignored6, distinct6, rss6
#                  the same four in IPv6 frames, the daemon with ipv6: true
#                  (forged sources: one /64 each); each figure beside the
#                  IPv4 one of the same run when that ran first.
#   one64          100,000 SYNs from random addresses inside one /64 at
#                  100,000/s, ipv6: true, maxScanAttempts 99,999: one tracker
#                  entry for the /64 shows as one block decision, right after
#                  the last SYN.
# The IPv6 scenarios run only when named, or with IPV6=1: then each of
# established, ignored, distinct and rss run is followed by its IPv6 twin,
# and one64 ends the run.
# The "Not logged: N ..." and "Not seen: N ..." lines are taken as counts since
# the previous such line, and summed.
#
# Times: a line's time is when it was written (bench log_stamp reads the log
# every 1 ms, so up to 1 ms late; STAMP=inotify follows it with a watch
# instead, which stamps within microseconds but charges the daemon for an
# event and a wake-up in each write; a line's own prefix shows its time only
# to the second in the default layout); a SYN's
# time is its kernel time stamp as it leaves the attacker (tcpdump on the
# attacker's end of the veth pair). The reference for B is tcpdump
# --immediate-mode -l on the defender's device in the same run (snapshot
# length 1600 bytes, as the daemon's, and libpcap's default buffer), its lines
# stamped the same way.
#
# env: TW_BIN_DIR (default build/bin), DRAIN_MAX (30: seconds to wait for
#      the daemon to work off its backlog after the senders end; a figure
#      taken at the cut-off is marked), KEEP=1 keeps the scratch directory,
#      EXTRA_CONFIG: lines appended to the daemon's config.yaml (a fleet:
#      mapping, to measure the daemon with its Redis out of reach), IPV6=1
#      (see above).
set -uo pipefail
exec </dev/null

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)

# shellcheck source=../scripts/lib/attack.sh
source "$src/scripts/lib/attack.sh"
v4_scenarios=(syn1k syn10k flood nmap sudo established ignored distinct rss)
v6_scenarios=(established6 ignored6 distinct6 rss6 one64)
bench_scenarios "${v4_scenarios[@]}" "${v6_scenarios[@]}" -- "$@"
if [[ ${IPV6:-0} == 1 ]]; then
  with6=()
  for s in "${scenarios[@]}"; do
    with6+=("$s")
    case $s in
      established | ignored | distinct | rss) [[ " ${scenarios[*]} " == *" ${s}6 "* ]] || with6+=("${s}6") ;;
    esac
  done
  [[ " ${with6[*]} " == *" one64 "* ]] || with6+=(one64)
  scenarios=("${with6[@]}")
elif (($# == 0)); then
  scenarios=("${v4_scenarios[@]}")
fi
bin=$(cd "${TW_BIN_DIR:-$src/build/bin}" && pwd) || exit 1
attack_preflight ip hping3 nmap tcpreplay tcpdump sudo iptables timeout awk

DEF=198.51.100.1
A=198.51.100.2
B=198.51.100.3
PROBE=198.51.100.50
MAX_ATTEMPTS=3
B_SYNS=10
DRAIN_MAX=${DRAIN_MAX:-30}
QUIET_SECONDS=2
TICK_SECONDS=5
real_sudo=$(command -v sudo)

bench_scratch tw-attack || exit 1
rows=()
notes=()
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# row SCENARIO FIGURE TERNWATCH REFERENCE RATIO TARGET MET
row() { local IFS='|'; rows+=("$*"); }

# B: 10 SYNs 10 ms apart, 1 s after A started.
start_b() {
  tw_spawn b_pid "$TW_NS_ATT" "$run" "$run/b.out" "$run/b.err" \
    bash -c "sleep 1; exec timeout 10 hping3 -q -S -a $B -p ++40000 -i u10000 -c $B_SYNS $DEF"
}

# hping3_a RATE SECONDS: A's SYNs from hping3, one process per 1,000/s.
# hping3's pacing is coarse and its own cost per packet grows with the rate
# (at -i u100 one process sent anywhere from 2,500 to 5,000/s here), while
# at -i u900 a process keeps close to 1,000/s. The rate reached is measured
# on the wire and printed. Sets a_pids.
hping3_a() {
  local rate=$1 secs=$2 procs=$((($1 + 999) / 1000)) interval=900 p one
  a_pids=()
  for ((p = 0; p < procs; p++)); do
    tw_spawn one "$TW_NS_ATT" "$run" "$run/a.$p.out" "$run/a.$p.err" \
      timeout $((secs * 4 + 10)) hping3 -q -S -a "$A" -p ++$((1 + p * 5000)) -i "u$interval" -c $((rate * secs / procs)) "$DEF"
    a_pids+=("$one")
  done
}
# hping3 reports "N packets transmitted" on standard output or error.
hping3_sent() { cat "$@" 2>/dev/null | awk '/packets transmitted/ { s += $1 } END { printf "%d", s }'; }

# attack_figures SCENARIO A-SENT-BY-TOOL BLOCK-LIMIT: rows for one attack run.
attack_figures() {
  local name=$1 a_tool=$2 limit=$3 cut=
  ((drain_cut)) && cut=" (cut at ${DRAIN_MAX}s, still logging)"
  local log=$run/tw.log ra rb
  ra=$(re_ip "$A") rb=$(re_ip "$B")
  local a_wire b_wire a_sent b_t0
  a_wire=$(tcpdump -r "$run/wire.pcap" -nn "src host $A" 2>/dev/null | wc -l)
  b_wire=$(tcpdump -r "$run/wire.pcap" -nn "src host $B" 2>/dev/null | wc -l)
  b_t0=$(tcpdump -r "$run/wire.pcap" -nn -tt -c 1 "src host $B" 2>/dev/null | awk '{ print $1 }')
  local a_rate
  a_rate=$(tcpdump -r "$run/wire.pcap" -nn -tt "src host $A" 2>/dev/null |
    awk 'NR == 1 { f = $1 } { l = $1 } END { if (NR > 1 && l > f) printf "%.0f", (NR - 1) / (l - f); else print "?" }')
  a_sent=$a_tool
  [[ -z $a_sent || $a_sent == 0 ]] && a_sent=$a_wire
  local a_logged b_logged a_ref b_ref
  a_logged=$(count_lines "$log" "$(scan_from_re "$ra")")
  b_logged=$(count_lines "$log" "$(scan_from_re "$rb")")
  a_ref=$(awk -v ip="$A" '$3 ~ "^" ip "\\.[0-9]+$"' "$run/ref.txt" | wc -l)
  b_ref=$(awk -v ip="$B" '$3 ~ "^" ip "\\.[0-9]+$"' "$run/ref.txt" | wc -l)
  local ref_drops wire_drops
  ref_drops=$(tcpdump_dropped "$run/ref.err")
  wire_drops=$(tcpdump_dropped "$run/wire.err")
  local det blk ref_det ref_4th
  det=$(stamp_of "$run/tw.stamped" 1 "^$TW_SCAN_RE [0-9]+ from $rb$")
  blk=$(stamp_of "$run/tw.stamped" 1 "^$TW_BLOCKING_RE$rb$")
  ref_det=$(stamp_of "$run/ref.stamped" 1 " IP $rb\\.")
  ref_4th=$(stamp_of "$run/ref.stamped" $((MAX_ATTEMPTS + 1)) " IP $rb\\.")
  local shed unseen
  shed=$(sum_counts "$log" "$TW_NOT_LOGGED_RE")
  unseen=$(sum_counts "$log" "$TW_NOT_SEEN_RE")
  local a_t0 lead
  a_t0=$(tcpdump -r "$run/wire.pcap" -nn -tt -c 1 "src host $A" 2>/dev/null | awk '{ print $1 }')
  lead=$(since "$a_t0" "$b_t0")
  say "   A sent $a_sent (on the wire $a_wire, $a_rate/s), B sent $b_wire starting $lead after A; wire capture dropped ${wire_drops:-?}, reference dropped ${ref_drops:-?}"
  say "   A logged $a_logged, B logged $b_logged; shed $shed, not seen $unseen; drain$cut"
  ((drain_cut)) && notes+=("$name: the daemon was still logging ${DRAIN_MAX}s after the senders ended; its figures are those at the cut-off")
  [[ ${wire_drops:-0} == 0 ]] || notes+=("$name: the attacker-side capture dropped $wire_drops frames, so B's times and counts may be off")

  # Targets: every SYN of A and B logged at 1,000 and 10,000/s; all of B's
  # under the 100,000/s flood (A's repeats may be shed there, and counted).
  local all= b_all=-
  [[ $name == syn* ]] && all=all
  [[ $name == syn* || $name == flood ]] && b_all=all
  row "$name" "A's SYNs logged / sent (A at $a_rate/s)" "$a_logged / $a_sent$cut" "tcpdump: $a_ref / $a_sent (dropped ${ref_drops:-?})" \
    "$(fix "$(calc "$a_sent > 0 ? $a_logged / $a_sent : 0")" 2)" "${all:--}" \
    "$([[ -n $all ]] && yes_no "$a_logged == $a_sent" || echo -)"
  row "$name" "B first detected after B's first SYN" "$(since "$b_t0" "$det")" "tcpdump: $(since "$b_t0" "$ref_det")" "" "-" "-"
  row "$name" "B's \"Blocking IP\" line after B's first SYN" "$(since "$b_t0" "$blk")" \
    "tcpdump printed B's 4th SYN: $(since "$b_t0" "$ref_4th")" "" "<= $limit s" \
    "$(within "$b_t0" "$blk" "$limit" && echo yes || echo no)"
  row "$name" "B's SYNs logged / sent" "$b_logged / $b_wire" "tcpdump: $b_ref / $b_wire" "" "$b_all" \
    "$([[ $b_all == all ]] && yes_no "$b_logged == $b_wire && $b_wire > 0" || echo -)"
  if [[ $name == flood ]]; then
    local total=$((a_logged + b_logged + shed + unseen)) sent=$((a_sent + b_wire))
    row "$name" "logged + shed + not seen = sent (A and B)" "$a_logged + $b_logged + $shed + $unseen = $total" \
      "sent: $sent" "$(fix "$(calc "$sent > 0 ? $total / $sent : 0")" 3)" "= sent" "$(yes_no "$total == $sent")"
  fi
}

scenario_syn() {  # scenario_syn NAME RATE SECONDS
  attack_up "$1" || return 1
  say "== $1: A at about $2 SYN/s for $3 s (hping3), B 1 s later"
  hping3_a "$2" "$3"
  start_b
  wait "${a_pids[@]}" "$b_pid" 2>/dev/null
  drain
  attack_down
  attack_figures "$1" "$(hping3_sent "$run"/a.*.out "$run"/a.*.err)" 0.5
}

scenario_flood() {
  attack_up flood || return 1
  local rate=100000 secs=3
  say "== flood: A at $rate SYN/s for $secs s (tcpreplay), B 1 s later"
  "$bin/pcap_gen" flood $((rate * secs)) "$A" "$run/flood.pcap" || return 1
  local replay
  tw_spawn replay "$TW_NS_ATT" "$run" "$run/replay.out" "$run/replay.err" \
    timeout 60 tcpreplay -q -i "$TW_VETH_ATT" --pps=$rate "$run/flood.pcap"
  start_b
  wait "$replay" "$b_pid" 2>/dev/null
  drain
  # The shed and drop counts are logged once per tick: wait for one more.
  sleep $((TICK_SECONDS + 1))
  attack_down
  local sent
  sent=$(replay_sent "$run/replay.out")
  attack_figures flood "$sent" 1
}

scenario_nmap() {
  attack_up nmap || return 1
  say "== nmap: A = nmap -sS -T4 -p 1-2000, B 1 s later"
  local scan
  tw_spawn scan "$TW_NS_ATT" "$run" "$run/nmap.out" "$run/nmap.err" \
    timeout 180 nmap -n -Pn -sS -T4 -p 1-2000 "$DEF"
  start_b
  wait "$scan" "$b_pid" 2>/dev/null
  say "   $(grep -h 'scanned in' "$run/nmap.out")"
  drain
  attack_down
  attack_figures nmap "" 0.5
}

scenario_sudo() {
  attack_up sudo shim || return 1
  say "== sudo: A at about 1000 SYN/s for 5 s (hping3), sudo starts counted"
  hping3_a 1000 5
  wait "${a_pids[@]}" 2>/dev/null
  drain
  attack_down
  local ra blocked end
  ra=$(re_ip "$A")
  blocked=$(stamp_of "$run/tw.stamped" 1 "^$TW_BLOCKING_RE$ra$")
  end=$drain_end
  if [[ -z $blocked ]]; then
    row sudo "sudo starts while A is blocked" "A never blocked" "" "" "<= 1/s + 1 per rule change" no
    return 0
  fi
  local starts listings changes secs allowed
  starts=$(awk -v a="$blocked" -v b="$end" '$1 >= a && $1 <= b' "$run/sudo.starts" | wc -l)
  listings=$(awk -v a="$blocked" -v b="$end" '$1 >= a && $1 <= b && / -L -n$/' "$run/sudo.starts" | wc -l)
  # This daemon's own rule changes in the window: each logs one of these.
  changes=$(awk -v a="$blocked" -v b="$end" '$1 >= a && $1 <= b' "$run/tw.stamped" |
    grep -cE "\\] ($TW_REDIRECTING_RE|$TW_BLOCKING_RE|$TW_UNBLOCKING_RE)")
  secs=$(fix "$(calc "$end - $blocked")" 2)
  # One listing at the start of the window, one per further second, one
  # command per rule change.
  allowed=$(awk -v s="$secs" -v c="$changes" 'BEGIN { printf "%d", int(s) + 1 + c }')
  local cut=
  ((drain_cut)) && cut=" (cut at ${DRAIN_MAX}s)" &&
    notes+=("sudo: the daemon was still logging ${DRAIN_MAX}s after A ended; the window ends at the cut-off")
  say "   $starts sudo starts ($listings listings) in $secs s from A's block to the end of its lines$cut; $changes rule changes"
  row sudo "sudo starts while A is blocked" "$starts in $secs s ($(fix "$(calc "$starts / ($secs > 0 ? $secs : 1)")" 1)/s)$cut" \
    "allowed: $allowed ($changes rule changes)" "" "<= 1/s + 1 per rule change" "$(yes_no "$starts <= $allowed")"
}

# Probe SYNs (from distinct sources, counted) mixed into the ACK and
# ignored-port streams show that the capture still sees what counts. Few of
# them: each is a wake-up, a detection and a log line (tens of microseconds
# in a VM), which at one per 1,000 frames would outweigh what the frames
# themselves cost a daemon that leaves them in the kernel.
few_probes=100000

# capture SCENARIO CASE COUNT RATE [PROBE_EVERY]: one case of
# capture_live.sh; its RESULT line's fields become variables r_<key>.
capture() {
  local out=$work/$1.capture
  say "== $1: bench/capture_live.sh case $2, $3 frames at $4"
  CASES=$2 COUNT=$3 IDLE_SECONDS=0 RATE_IGNORED=$4 RATE_DISTINCT=$4 RATE_ACK=$4 RATE_ONE64=$4 PROBE_EVERY=${5:-1000} \
    bash "$here/capture_live.sh" "$bin" >"$out" 2>&1
  sed 's/^/   /' "$out" | grep -v RESULT >&2
  local line kv
  line=$(grep '^RESULT ' "$out" | tail -n 1)
  [[ -n $line ]] || return 1
  for kv in ${line#RESULT }; do printf -v "r_${kv%%=*}" '%s' "${kv#*=}"; done
}

# The IPv4 capture figures of this run, by scenario, for the IPv6 rows
# beside them: v4[SCENARIO,KEY] is that run's r_KEY.
declare -A v4
keep_v4() { local k n; for k in tw_ns td_ns sent logged distinct hwm_kb seconds passed; do n=r_$k; v4[$1,$k]=${!n:-}; done; }

# scenario_filtered SCENARIO CASE FRAMES TARGET: frames the kernel filter
# keeps from the daemon, with probe SYNs among them; CPU per frame against
# TARGET times tcpdump's.
scenario_filtered() {
  capture "$1" "$2" 1000000 300000 "$few_probes" || { row "$1" "run" "failed" "" "" "" no; return; }
  keep_v4 "$1"
  row "$1" "CPU per $3 ($r_sent sent)" "$r_tw_ns ns" "tcpdump -w /dev/null tcp: $r_td_ns ns" \
    "$r_ratio" "<= ${4}x" "$(yes_no "$r_ratio <= $4")"
  row "$1" "probe SYNs among them logged" "$r_logged / $r_expected" "tcpdump captured $r_td_captured, dropped $r_td_dropped" \
    "" "all" "$(yes_no "$r_logged == $r_expected")"
}

# scenario_filtered6 SCENARIO CASE FRAMES IPV4-SCENARIO TARGET: the same in
# IPv6 frames; with TARGET "v4", CPU per frame within 10% of the IPv4
# scenario's of this run, otherwise against TARGET times tcpdump's.
scenario_filtered6() {
  capture "$1" "$2" 1000000 300000 "$few_probes" || { row "$1" "run" "failed" "" "" "" no; return; }
  local base=${v4[$4,tw_ns]:-} beside="IPv4 ($4): not run"
  [[ -n $base ]] && beside="IPv4 ($4, this run): $base ns"
  if [[ $5 == v4 ]]; then
    local ratio=- met=-
    if [[ -n $base ]] && awk -v b="$base" 'BEGIN { exit !(b > 0) }'; then
      ratio=$(fix "$(calc "$r_tw_ns / $base")" 2)
      met=$(yes_no "$r_tw_ns <= 1.10 * $base")
    fi
    row "$1" "CPU per $3, IPv6 ($r_sent sent)" "$r_tw_ns ns" "$beside; tcpdump: $r_td_ns ns" "$ratio" "<= 1.10x IPv4" "$met"
  else
    row "$1" "CPU per $3, IPv6 ($r_sent sent)" "$r_tw_ns ns" "$beside; tcpdump: $r_td_ns ns" \
      "$r_ratio" "<= ${5}x tcpdump" "$(yes_no "$r_ratio <= $5")"
  fi
  row "$1" "probe SYNs among them logged" "$r_logged / $r_expected" "tcpdump captured $r_td_captured, dropped $r_td_dropped" \
    "" "all" "$(yes_no "$r_logged == $r_expected")"
  row "$1" "frames the kernel filter passed to the capture, IPv6" "$r_passed" "$(beside4 "$4" passed)" "" \
    "the probes ($r_expected)" "$(yes_no "${r_passed//[!0-9]/} + 0 == $r_expected")"
}

scenario_distinct() {
  capture distinct distinct 1000000 top || { row distinct "run" "failed" "" "" "" no; return; }
  keep_v4 distinct
  row distinct "distinct sources at top speed logged ($r_seconds s)" "$r_distinct / $r_sent" \
    "tcpdump captured $r_td_captured, dropped $r_td_dropped" "$(fix "$(calc "$r_distinct / $r_sent")" 3)" ">= 0.95" \
    "$(yes_no "$r_distinct >= 0.95 * $r_sent")"
}

# beside4 SCENARIO KEY UNIT: the IPv4 figure of this run, or "not run".
beside4() { if [[ -n ${v4[$1,$2]:-} ]]; then echo "IPv4 ($1, this run): ${v4[$1,$2]}${3:-}"; else echo "IPv4 ($1): not run"; fi; }
mib_of() { fix "$(calc "$1 / 1024")" 1; }

scenario_distinct6() {
  capture distinct6 distinct6 1000000 top || { row distinct6 "run" "failed" "" "" "" no; return; }
  local v4_log=- v4_mib=- v4_cpu=-
  [[ -n ${v4[distinct,sent]:-} ]] && v4_log="${v4[distinct,distinct]} / ${v4[distinct,sent]} (${v4[distinct,seconds]} s)"
  [[ -n ${v4[distinct,hwm_kb]:-} ]] && v4_mib="$(mib_of "${v4[distinct,hwm_kb]}") MiB"
  [[ -n ${v4[distinct,tw_ns]:-} ]] && v4_cpu="${v4[distinct,tw_ns]} ns"
  row distinct6 "distinct IPv6 /64 sources at top speed logged ($r_seconds s)" "$r_distinct / $r_sent" \
    "IPv4 (distinct, this run): $v4_log; tcpdump captured $r_td_captured, dropped $r_td_dropped" \
    "$(fix "$(calc "$r_distinct / $r_sent")" 3)" "all" "$(yes_no "$r_distinct == $r_sent")"
  row distinct6 "CPU per logged packet, IPv6" "$r_tw_ns ns" "IPv4 (distinct, this run): $v4_cpu" \
    "$([[ $v4_cpu != - ]] && fix "$(calc "$r_tw_ns / ${v4[distinct,tw_ns]}")" 2 || echo -)" "-" "-"
  row distinct6 "peak RSS, ipv6 on, after $r_sent distinct /64 sources" "$(mib_of "$r_hwm_kb") MiB" \
    "IPv4 (distinct, this run): $v4_mib" \
    "$([[ $v4_mib != - ]] && fix "$(calc "$r_hwm_kb / ${v4[distinct,hwm_kb]}")" 2 || echo -)" "<= 160 MiB" \
    "$(yes_no "$r_hwm_kb <= 160 * 1024")"
}

scenario_rss() {
  capture rss distinct 2000000 150000 || { row rss "run" "failed" "" "" "" no; return; }
  keep_v4 rss
  local mib td_mib
  mib=$(fix "$(calc "$r_hwm_kb / 1024")" 1) td_mib=$(fix "$(calc "$r_td_hwm_kb / 1024")" 1)
  row rss "peak RSS after $r_sent distinct sources ($r_distinct logged)" "$mib MiB" "tcpdump: $td_mib MiB" \
    "$(fix "$(calc "$r_hwm_kb / $r_td_hwm_kb")" 2)" "<= 128 MiB" "$(yes_no "$mib <= 128")"
}

scenario_rss6() {
  capture rss6 distinct6 2000000 150000 || { row rss6 "run" "failed" "" "" "" no; return; }
  local v4_mib=-
  [[ -n ${v4[rss,hwm_kb]:-} ]] && v4_mib="$(mib_of "${v4[rss,hwm_kb]}") MiB"
  row rss6 "peak RSS, ipv6 on, after $r_sent distinct /64 sources ($r_distinct logged)" "$(mib_of "$r_hwm_kb") MiB" \
    "IPv4 (rss, this run): $v4_mib; tcpdump: $(mib_of "$r_td_hwm_kb") MiB" \
    "$([[ $v4_mib != - ]] && fix "$(calc "$r_hwm_kb / ${v4[rss,hwm_kb]}")" 2 || echo -)" "<= 160 MiB" \
    "$(yes_no "$r_hwm_kb <= 160 * 1024")"
}

# 100,000 random addresses inside one /64, maxScanAttempts 99,999: counted
# as one unit, they make exactly one block decision, for the /64, right
# after the last of them; counted apart, none.
one64_count=100000
scenario_one64() {
  capture one64 one64 "$one64_count" 100000 || { row one64 "run" "failed" "" "" "" no; return; }
  row one64 "SYNs from random addresses in one /64 logged (distinct addresses)" "$r_logged / $r_sent ($r_distinct)" \
    "tcpdump captured $r_td_captured, dropped $r_td_dropped" "" "all" "$(yes_no "$r_logged == $r_sent")"
  row one64 "block decisions with maxScanAttempts $((one64_count - 1)) (unit; after attempt)" \
    "$r_decisions ($r_units; after $r_decided_after)" "blocked: $r_blocks" "" \
    "1 (2001:db8:64:64::/64; after $one64_count)" \
    "$([[ $r_decisions == 1 && $r_units == 2001:db8:64:64::/64 && $r_decided_after == "$one64_count" ]] && echo yes || echo no)"
}

started=$EPOCHREALTIME
for s in "${scenarios[@]}"; do
  case $s in
    syn1k) scenario_syn syn1k 1000 5 ;;
    syn10k) scenario_syn syn10k 10000 3 ;;
    flood) scenario_flood ;;
    nmap) scenario_nmap ;;
    sudo) scenario_sudo ;;
    established) scenario_filtered established ack "plain ACK segment" 0.1 ;;
    ignored) scenario_filtered ignored ignored "SYN to an ignored port" 1.0 ;;
    distinct) scenario_distinct ;;
    rss) scenario_rss ;;
    established6) scenario_filtered6 established6 ack6 "plain ACK segment" established v4 ;;
    ignored6) scenario_filtered6 ignored6 ignored6 "SYN to an ignored port" ignored 1.0 ;;
    distinct6) scenario_distinct6 ;;
    rss6) scenario_rss6 ;;
    one64) scenario_one64 ;;
  esac || { say "   $s: set-up failed"; row "$s" "set-up" "failed" "" "" "" no; tw_world_down; }
done

echo
echo "Ternwatch under attack ($(git -C "$src" describe --always --dirty 2>/dev/null || echo unknown commit), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(fix "$(calc "$EPOCHREALTIME - $started")" 0) s)"
print_table "scenario|figure|Ternwatch|reference|ratio|target|met" "${rows[@]}"
for n in "${notes[@]}"; do echo "note: $n"; done
