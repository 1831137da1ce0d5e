#!/usr/bin/env bash
# Distributed scan: many sources, each over the limit, taking turns. How
# long until every one of them is blocked, and is a second scanner that
# starts during it still blocked at once? Both firewall backends run one
# after the other in one run, each in a fresh pair of network namespaces of
# this script's own (defender 198.51.100.1 with ternbell, Ternwatch, real
# sudo and iptables / nft; attacker namespace replaying the scan), torn down
# on every way out. Prints one table with both backends side by side.
#
#   bench/distributed_scan.sh [SCENARIO...]     (default: scan scale)
#
# Scenarios:
#   scan   SOURCES forged sources (240.0.0.0/4) x SYNS SYNs each, taking
#          turns (one SYN from each source, then the next round), replayed
#          with tcpreplay at RATE frames/s in all; maxScanAttempts 3 and
#          maxActiveBlocks SOURCES + 10, so every source is to be blocked.
#          Scanner B (198.51.100.3) is in the same capture file: 10 SYNs,
#          the first 0.2 s after the scan's first frame, then one every
#          10 ms. Once per backend in BACKENDS. A backend written with a
#          6 (nftables6, iptables6) runs the same scan in IPv6 frames with
#          ipv6: true: the sources are /64s of their own in
#          2001:db8:1000::/36, B is 2001:db8:b::3, and what is blocked is
#          each /64. IPV6=1 adds nftables6 to BACKENDS, so that its column
#          stands beside the IPv4 ones.
#   rows   the scan with the nftables backend for each SOURCES@RATE of ROWS,
#          once per build of BUILDS in each of ROUNDS rounds, the builds
#          taking turns (the order alternates from round to round): one
#          table row per size and build, each figure the median over the
#          rounds with every run's figure and the ideal beside it.
#   scale  SCALE_SOURCES SYNs from as many forged sources at RATE frames/s,
#          maxScanAttempts 0 (every new source asks for a block) and
#          maxActiveBlocks SCALE_SOURCES + 1 (the start-up probe's address
#          is blocked as well), backend nftables: the share of
#          sources blocked 10 s after the flood's last frame (from the
#          firewall itself), and the daemon's peak RSS (VmHWM).
#
# Times: a frame's time is its kernel time stamp as it leaves the attacker
# (tcpdump on the attacker's end of the veth pair); a log line's time is when
# bench log_stamp first read it. By default (STAMP=poll) log_stamp reads the
# log every STAMP_POLL_MS (1) ms and sets no watch on it, so a line's time
# is up to 1 ms late but the daemon's writes cost what they cost with nobody
# following. With STAMP=inotify it is woken by every write, which stamps a
# line within microseconds but charges the daemon for the event and the
# wake-up in each of its writes: a fifth of the daemon's time in a burst of
# blocks at nine lines a source, so that method makes the daemon slower
# than it is. STAMPS="poll inotify" in rows and scale runs both, taking
# turns, so the two methods are side by side in one run. An address counts as blocked when its
# unblock time is logged, which follows its firewall commands; its "Blocking
# IP" line, written before the drop, is shown too. The ideal beside each
# time is the earliest moment the daemon could block: the frame that takes
# the address over the limit leaving the attacker.
#
# env: TW_BIN_DIR (default build/bin), SOURCES (1000), SYNS (5), RATE
#      (20000), BACKENDS ("iptables nftables"), SCALE_SOURCES (100000),
#      DRAIN_MAX (180: seconds to wait for every source's block after the
#      scan; a figure taken at the cut-off is marked), SCALE_DRAIN (30:
#      further seconds the scale case waits for the rest after its 10 s
#      mark), ROWS ("1000@20000 10000@20000 10000@100000 50000@100000"),
#      BUILDS ("LABEL=BIN_DIR ...", default "this=TW_BIN_DIR": the daemons
#      compared by rows and scale; the helpers come from TW_BIN_DIR),
#      ROUNDS (1), SCALE_RATE (RATE), IPV6 (see scan), STAMP (poll; or
#      inotify), STAMPS (STAMP: the follow methods rows and scale take turns
#      with, each run labelled BUILD/METHOD when there are more than one),
#      STAMP_POLL_MS (1), KEEP=1 keeps the scratch directory.
set -uo pipefail
exec </dev/null

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)

# shellcheck source=../scripts/lib/attack.sh
source "$src/scripts/lib/attack.sh"
bench_scenarios scan rows scale -- "$@"
bin=$(cd "${TW_BIN_DIR:-$src/build/bin}" && pwd) || exit 1
attack_preflight ip hping3 tcpreplay tcpdump sudo iptables nft timeout awk

SOURCES=${SOURCES:-1000}
SYNS=${SYNS:-5}
RATE=${RATE:-20000}
BACKENDS=${BACKENDS:-"iptables nftables"}
[[ ${IPV6:-0} == 1 && " $BACKENDS " != *" nftables6 "* ]] && BACKENDS+=" nftables6"
for b in $BACKENDS; do
  [[ $b =~ ^(iptables|nftables)6?$ ]] || { echo "BACKENDS entries are iptables, nftables, iptables6, nftables6" >&2; exit 2; }
done
SCALE_SOURCES=${SCALE_SOURCES:-100000}
DRAIN_MAX=${DRAIN_MAX:-180}
SCALE_DRAIN=${SCALE_DRAIN:-30}
ROWS=${ROWS:-"1000@20000 10000@20000 10000@100000 50000@100000"}
ROUNDS=${ROUNDS:-1}
SCALE_RATE=${SCALE_RATE:-$RATE}
helpers=$bin
STAMPS=${STAMPS:-${STAMP:-poll}}
read -ra stamp_methods <<<"$STAMPS"
for m in "${stamp_methods[@]}"; do
  [[ $m == poll || $m == inotify ]] || { echo "STAMPS entries are poll or inotify" >&2; exit 2; }
done
STAMP=${stamp_methods[0]}
# build_names/build_dirs/build_stamps: one entry per build and follow method.
declare -a build_names build_dirs build_stamps
for b in ${BUILDS:-"this=$bin"}; do
  [[ $b == *=* ]] || { echo "BUILDS entries are LABEL=BIN_DIR" >&2; exit 2; }
  d=$(cd "${b#*=}" && pwd) || exit 1
  [[ -x $d/Ternwatch && -x $d/ternbell ]] || { echo "no Ternwatch and ternbell in ${b#*=}" >&2; exit 2; }
  for m in "${stamp_methods[@]}"; do
    build_names+=("${b%%=*}$( ((${#stamp_methods[@]} > 1)) && echo "/$m")")
    build_dirs+=("$d")
    build_stamps+=("$m")
  done
done
for row in $ROWS; do
  [[ $row =~ ^[0-9]+@[0-9]+$ ]] || { echo "ROWS entries are SOURCES@RATE" >&2; exit 2; }
done
for v in SOURCES SYNS RATE SCALE_SOURCES DRAIN_MAX SCALE_DRAIN ROUNDS SCALE_RATE; do
  [[ ${!v} =~ ^[0-9]+$ && ${!v} -gt 0 ]] || { echo "$v must be a positive integer" >&2; exit 2; }
done
((SOURCES <= 1000000 && SCALE_SOURCES <= 1000000 && SYNS <= 100 && RATE <= 1000000)) ||
  { echo "SOURCES and SCALE_SOURCES at most 1,000,000, SYNS at most 100, RATE at most 1,000,000" >&2; exit 2; }

DEF=198.51.100.1
A=198.51.100.2 # unused here; the shared world set-up gives it to the attacker
B=198.51.100.3
PROBE=198.51.100.50
SCAN_LIMIT=3
B_SYNS=10
QUIET_SECONDS=2
TICK_SECONDS=5
real_sudo=$(command -v sudo)
# What the figures read, for the family of the scan under way (scan_family
# sets them): the forged sources in the log (ERE) and on the wire (an awk
# regular expression), the characters of a blocked unit, how a unit is
# found in a line, scanner B and what is blocked for it.
scan_family() {
  if [[ $1 == 6 ]]; then
    FORGED='2001:db8:1[0-9a-f]{3}:[0-9a-f:]*'
    FORGED_WIRE='^2001:db8:1[0-9a-f][0-9a-f][0-9a-f]:'
    UNIT_CHARS='[0-9a-f:/]'
    UNIT_AWK='[0-9a-f]*:[0-9a-f:]*/[0-9]+'
    SCAN_B=2001:db8:b::3 SCAN_B_UNIT=2001:db8:b::/64
  else
    FORGED='240\.[0-9]+\.[0-9]+\.[0-9]+'
    FORGED_WIRE='^240\.'
    UNIT_CHARS='[0-9.]'
    UNIT_AWK='[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+'
    SCAN_B=$B SCAN_B_UNIT=$B
  fi
}
scan_family 4

bench_scratch tw-dscan || exit 1
notes=()
declare -A fig
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# wire_times FILTER: "time" per frame leaving the attacker that matches the
# tcpdump FILTER, with its source address.
wire_times() {
  tcpdump -r "$run/wire.pcap" -nn -tt "$1" 2>/dev/null | awk '{ a = $3; sub(/\.[0-9]+$/, "", a); print $1, a }'
}
# nth_per_source N: of wire_times lines, the latest time at which a source
# sent its Nth frame, and how many sources got that far.
nth_per_source() {
  awk -v n="$1" '++c[$2] == n { k++; if ($1 > t) t = $1 } END { printf "%s %d", t, k }'
}
# first_stamps ERE: of tw.stamped, one "stamp unit" per blocked unit (its
# first line matching "ERE" with the unit as its first text of the
# family's: an IPv4 address, or an IPv6 prefix).
first_stamps() {
  awk -v re="$1" -v unit="$UNIT_AWK" '{ t = $1; sub(/^[^ ]+ /, ""); sub(/^\[[^]]*\] /, "") }
    $0 ~ re { if (match($0, unit)) { a = substr($0, RSTART, RLENGTH); if (!(a in s)) { s[a] = 1; print t, a } } }' \
    "$run/tw.stamped"
}
# in_force: the stamps of the unblock-time lines, one per unit.
in_force() { first_stamps "^IP $UNIT_CHARS+$TW_UNBLOCK_TIME_RE"; }
blocking() { first_stamps "^$TW_BLOCKING_RE$UNIT_CHARS+\$"; }
# forged_latest: of "stamp address" lines, the latest stamp among the forged
# sources and how many there are.
forged_latest() { awk -v forged="$FORGED_WIRE" '$2 ~ forged { k++; if ($1 > t) t = $1 } END { printf "%s %d", t, k }'; }
stamp_for() { awk -v a="$1" '$2 == a { print $1; exit }'; }
# step_ms: per blocked address, from its "Redirecting IP" line to its first
# unblock-time line (the redirect and the drop with their lines, not the
# probe before them), in ms: "median p90 max". Lines read together by
# log_stamp share a stamp, so a figure under about 0.1 ms is that coarse.
step_ms() {
  awk -v redirect="^$TW_REDIRECTING_RE" -v until="$TW_UNBLOCK_TIME_RE" '{ t = $1; sub(/^[^ ]+ /, ""); sub(/^\[[^]]*\] /, "") }
    $0 ~ redirect { r[$3] = t }
    $0 ~ until && ($2 in r) && !($2 in d) { d[$2] = 1; print (t - r[$2]) * 1000 }' "$run/tw.stamped" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.3f %.3f %.3f", v[int((NR + 1) / 2)], v[int((NR * 9 + 9) / 10)], v[NR] }'
}

# firewall_blocked BACKEND: the forged sources the defender's firewall drops.
firewall_blocked() {
  case $1 in
    iptables) tw_in_def iptables -S INPUT 2>/dev/null | grep -cE -- "^-A INPUT -s $FORGED/32 -j DROP$" || true ;;
    nftables) { tw_in_def nft list set ip ternwatch dropped 2>/dev/null | grep -oE "$FORGED" || true; } | wc -l ;;
    iptables6) tw_in_def ip6tables -S INPUT 2>/dev/null | grep -cE -- "^-A INPUT -s $FORGED/64 -j DROP$" || true ;;
    nftables6) { tw_in_def nft list set ip6 ternwatch dropped 2>/dev/null | grep -oE "$FORGED/64" || true; } | wc -l ;;
  esac
}
blocking_lines() { grep -cE "\\] $TW_BLOCKING_RE" "$run/tw.log" 2>/dev/null || true; }
unblock_time_lines() { grep -cE "\\] IP $UNIT_CHARS*$TW_UNBLOCK_TIME_RE" "$run/tw.log" 2>/dev/null || true; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# replay FILE: sends the capture file at RATE; sets replay_pid.
replay() {
  tw_spawn replay_pid "$TW_NS_ATT" "$run" "$run/replay.out" "$run/replay.err" \
    timeout $((${2:-60})) tcpreplay -q -i "$TW_VETH_ATT" --pps="$RATE" "$1"
}

# Every source and B blocked (each block's unblock time logged), and the log
# quiet since.
all_blocked() {
  (($(unblock_time_lines) >= SOURCES + 1 && $(blocking_lines) >= SOURCES + 1)) || return 1
  awk -v a="$drain_end" -v b="$EPOCHREALTIME" -v q="$QUIET_SECONDS" 'BEGIN { exit !(b - a >= q) }'
}

scenario_scan() {  # scenario_scan BACKEND [NAME]
  local backend=$1 name=${2:-scan-$1}
  local firewall=${backend%6} family=4 gen=("$helpers/pcap_gen")
  [[ $backend == *6 ]] && family=6 gen+=(--ipv6)
  scan_family "$family"
  MAX_ATTEMPTS=$SCAN_LIMIT
  ATTACK_CONFIG="firewall: $firewall
maxActiveBlocks: $((SOURCES + 10))"
  ((family == 6)) && ATTACK_CONFIG+=$'\nipv6: true' &&
    ATTACK_WIRE_FILTER="ip6[6] == 6 and ip6[53] & 0x12 == 0x02"
  ATTACK_STAMPS=("will be unblocked at")
  attack_up "$name" || { ATTACK_WIRE_FILTER=; scan_family 4; return 1; }
  ATTACK_WIRE_FILTER=
  local frames=$((SOURCES * SYNS))
  local b_first=$((RATE / 5)) b_every=$((RATE / 100))
  ((b_first < frames)) || b_first=$((frames / 2))
  ((b_every > 0)) || b_every=1
  "${gen[@]}" turns "$SOURCES" "$SYNS" "$run/scan.pcap" "$SCAN_B" "$b_first" "$b_every" "$B_SYNS" ||
    { scan_family 4; return 1; }
  say "== $name: $SOURCES sources x $SYNS SYNs taking turns at $RATE/s, B's $B_SYNS SYNs from frame $b_first$( ((family == 6)) && echo ", IPv6")"
  local started=$EPOCHREALTIME
  replay "$run/scan.pcap" 120
  wait "$replay_pid" 2>/dev/null
  drain all_blocked
  local elapsed
  elapsed=$(fix "$(calc "$EPOCHREALTIME - $started")" 1)
  # The "Not seen" and "Not logged" counts are logged once per tick.
  sleep $((TICK_SECONDS + 1))
  local fw
  fw=$(firewall_blocked "$backend")
  attack_down

  local sent t0 b_t0 ideal b_ideal forged_net="240.0.0.0/4"
  ((family == 6)) && forged_net=2001:db8:1000::/36
  sent=$(replay_sent "$run/replay.out")
  wire_times "src net $forged_net or src host $SCAN_B" >"$run/wire.times"
  t0=$(awk -v forged="$FORGED_WIRE" '$2 ~ forged { print $1; exit }' "$run/wire.times")
  b_t0=$(awk -v b="$SCAN_B" '$2 == b { print $1; exit }' "$run/wire.times")
  read -r ideal _ < <(awk -v forged="$FORGED_WIRE" '$2 ~ forged' "$run/wire.times" | nth_per_source $((SCAN_LIMIT + 1)))
  b_ideal=$(awk -v b="$SCAN_B" '$2 == b' "$run/wire.times" | nth_per_source $((SCAN_LIMIT + 1)) | cut -d' ' -f1)
  local wire_n wire_drops
  wire_n=$(wc -l <"$run/wire.times")
  wire_drops=$(tcpdump_dropped "$run/wire.err")

  in_force >"$run/in_force"
  blocking >"$run/blocking"
  local last n last_line n_line b_force b_line
  read -r last n < <(forged_latest <"$run/in_force")
  read -r last_line n_line < <(forged_latest <"$run/blocking")
  b_force=$(stamp_for "$SCAN_B_UNIT" <"$run/in_force")
  b_line=$(stamp_for "$SCAN_B_UNIT" <"$run/blocking")

  local log=$run/tw.log
  local detected shed unseen errors
  detected=$(count_lines "$log" "$(scan_from_re "($FORGED|$(re_ip "$SCAN_B"))")")
  shed=$(sum_counts "$log" "$TW_NOT_LOGGED_RE")
  unseen=$(sum_counts "$log" "$TW_NOT_SEEN_RE")
  errors=$(count_lines "$log" "$TW_PREFIX_RE$TW_FIREWALL_ERROR_RE")

  local cut=
  ((drain_cut)) && cut=" (cut at ${DRAIN_MAX}s)" &&
    notes+=("$backend: not every source was blocked ${DRAIN_MAX}s after the scan; its figures are those at the cut-off")
  [[ ${wire_drops:-0} == 0 ]] || notes+=("$backend: the attacker-side capture dropped $wire_drops frames, so the times may be off")
  ((errors == 0)) || notes+=("$backend: $errors firewall errors in the log; a failed block step still logs its unblock time, so see the firewall's count")
  say "   sent $sent (on the wire $wire_n), first frame to the last source's $((SCAN_LIMIT + 1))th SYN $(since "$t0" "$ideal"), B's first $(since "$t0" "$b_t0") in"
  say "   $n of $SOURCES sources blocked$cut, $fw in the firewall; B $( [[ -n $b_force ]] && echo blocked || echo "not blocked")"
  say "   logged $detected, shed $shed, not seen $unseen; $errors firewall errors; done after $elapsed s"

  fig[$backend,all]="$(since "$t0" "$last")$cut"
  fig[$backend,all_s]=$( [[ -n $last && $n == "$SOURCES" ]] && calc "$last - $t0" || echo "")
  fig[$backend,line]=$(since "$t0" "$last_line")
  fig[$backend,line_s]=$( [[ -n $last_line && $n_line == "$SOURCES" ]] && calc "$last_line - $t0" || echo "")
  fig[$backend,n]="$n / $SOURCES (firewall: $fw)"
  fig[$backend,rate]=$( [[ -n $last && $n -gt 0 ]] && fix "$(calc "$n / ($last - $t0)")" 0 || echo 0)
  fig[$backend,b]=$(since "$b_t0" "$b_force")
  fig[$backend,b_s]=$( [[ -n $b_force ]] && calc "$b_force - $b_t0" || echo "")
  fig[$backend,b_line]=$(since "$b_t0" "$b_line")
  fig[$backend,b_line_s]=$( [[ -n $b_line ]] && calc "$b_line - $b_t0" || echo "")
  local med p90 max
  read -r med p90 max < <(step_ms)
  fig[$backend,step]=$( [[ -n $med ]] && echo "$med / $p90 / $max ms" || echo "-")
  fig[$backend,step_s]=$med
  fig[$backend,acct]="$detected + $shed + $unseen = $((detected + shed + unseen)) of $sent"
  fig[$backend,acct_ok]=$( [[ -n $sent ]] && yes_no "$detected + $shed + $unseen == $sent" || echo no)
  fig[ideal]=$(since "$t0" "$ideal")
  fig[ideal_s]=$(calc "$ideal - $t0")
  fig[b_ideal]=$(since "$b_t0" "$b_ideal")
  fig[b_ideal_s]=$(calc "$b_ideal - $b_t0")
  scan_family 4
}

scan_table() {
  local backends rows=() head="figure" b
  read -ra backends <<<"$BACKENDS"
  for b in "${backends[@]}"; do head+="|${b%6}$([[ $b == *6 ]] && echo ", IPv6")"; done
  local ratio=0 ratio6=0 has6=0
  [[ " ${backends[*]} " == *" iptables "* && " ${backends[*]} " == *" nftables "* ]] && ratio=1
  [[ " ${backends[*]} " == *" nftables6 "* ]] && has6=1
  ((has6)) && [[ " ${backends[*]} " == *" nftables "* ]] && ratio6=1
  ((ratio)) && head+="|nftables / iptables"
  ((ratio6)) && head+="|nftables, IPv6 / IPv4"
  head+="|ideal (wire)|target (nftables)|met"
  ((has6)) && head+="|met (IPv6)"
  # quotient X Y: X / Y for the table, or "-".
  quotient() {
    if [[ -n $1 && -n $2 ]] && awk -v y="$2" 'BEGIN { exit !(y > 0) }'; then
      awk -v x="$1" -v y="$2" 'BEGIN { r = x / y; if (r < 0.01) printf "%.2g", r; else printf "%.3f", r }'
    else
      printf -- -
    fi
  }
  # cell KEY: the figures of each backend for KEY, then the ratios.
  cells() {
    local key=$1 num=$2 out="" b
    for b in "${backends[@]}"; do out+="|${fig[$b,$key]:-failed}"; done
    ((ratio)) && out+="|$(quotient "${fig[nftables,$num]:-}" "${fig[iptables,$num]:-}")"
    ((ratio6)) && out+="|$(quotient "${fig[nftables6,$num]:-}" "${fig[nftables,$num]:-}")"
    printf '%s' "$out"
  }
  # met BACKEND: "all b acct" for the targets' rows, each yes, no or -.
  met() {
    local all=- b=- acct=-
    if [[ -n ${fig[$1,all]:-} ]]; then
      all=$( [[ -n ${fig[$1,all_s]} ]] && yes_no "${fig[$1,all_s]} <= 1.5" || echo no)
      b=$( [[ -n ${fig[$1,b_s]} ]] && yes_no "${fig[$1,b_s]} <= 0.5" || echo no)
      acct=${fig[$1,acct_ok]}
    fi
    echo "$all $b $acct"
  }
  local met_all met_b met_acct met6_all='' met6_b='' met6_acct='' none6=''
  read -r met_all met_b met_acct < <(met nftables)
  if ((has6)); then
    read -r met6_all met6_b met6_acct < <(met nftables6)
    met6_all="|$met6_all" met6_b="|$met6_b" met6_acct="|$met6_acct" none6="|-"
  fi
  rows+=("all $SOURCES sources blocked, after the first frame$(cells all all_s)|${fig[ideal]:-}|<= 1.5 s|$met_all$met6_all")
  rows+=("last \"Blocking IP\" line, after the first frame$(cells line line_s)|${fig[ideal]:-}|-|-$none6")
  rows+=("sources blocked (in the log; in the firewall)$(cells n none)|-|all|-$none6")
  rows+=("blocks/s$(cells rate rate)|$( [[ -n ${fig[ideal_s]:-} ]] && fix "$(calc "$SOURCES / ${fig[ideal_s]}")" 0)|-|-$none6")
  rows+=("B blocked, after B's first SYN$(cells b b_s)|${fig[b_ideal]:-}|<= 0.5 s|$met_b$met6_b")
  rows+=("B's \"Blocking IP\" line, after B's first SYN$(cells b_line b_line_s)|${fig[b_ideal]:-}|-|-$none6")
  rows+=("redirect + drop as logged, median / p90 / max$(cells step step_s)|-|-|-$none6")
  rows+=("frames logged + shed + not seen = sent$(cells acct none)|-|= sent|$met_acct$met6_acct")
  echo
  echo "Distributed scan: $SOURCES sources x $SYNS SYNs taking turns at $RATE frames/s, maxScanAttempts $SCAN_LIMIT; B: $B_SYNS SYNs from 0.2 s in, 10 ms apart"
  print_table "$head" "${rows[@]}"
}

# rows: per size and build, the runs' figures, one value per run.
declare -A rowfig
scenario_rows() {
  local round row k i label saved_sources=$SOURCES saved_rate=$RATE saved_bin=$bin nb=${#build_names[@]}
  for ((round = 1; round <= ROUNDS; round++)); do
    for row in $ROWS; do
      SOURCES=${row%@*} RATE=${row#*@}
      for ((k = 0; k < nb; k++)); do
        i=$(((k + round) % nb))
        label=${build_names[i]}
        bin=${build_dirs[i]}
        STAMP=${build_stamps[i]}
        fig=()
        say "-- round $round of $ROUNDS, $SOURCES sources at $RATE frames/s, build $label"
        scenario_scan nftables "rows-$SOURCES-$RATE-$label-$round" || { say "   set-up failed"; tw_world_down; }
        local key="$row|$label"
        rowfig[$key,all]+=" ${fig[nftables,all_s]:-x}"
        rowfig[$key,b]+=" ${fig[nftables,b_s]:-x}"
        rowfig[$key,ideal]+=" ${fig[ideal_s]:-x}"
        rowfig[$key,b_ideal]+=" ${fig[b_ideal_s]:-x}"
        rowfig[$key,acct]+=" ${fig[nftables,acct_ok]:-no}"
      done
    done
  done
  SOURCES=$saved_sources RATE=$saved_rate bin=$saved_bin STAMP=${stamp_methods[0]}
}
# median_of VALUES: the median of the numbers, "x" (a run that did not get
# there) counting as larger than any; "-" when there are none.
median_of() {
  tr ' ' '\n' | grep . | sed 's/^x$/1e18/' | sort -g | awk '{ v[NR] = $1 } END {
    if (!NR) { print "-"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    if (m >= 1e17) print "x"; else printf "%.3f", m }'
}
each_run() { tr ' ' '\n' | grep . | awk '{ printf "%s%s", (NR > 1 ? ", " : ""), ($1 == "x") ? "not all" : sprintf("%.3f", $1) }'; }
rows_table() {
  local out=() row label key all b ideal b_ideal n times
  for row in $ROWS; do
    for label in "${build_names[@]}"; do
      key="$row|$label"
      all=$(median_of <<<"${rowfig[$key,all]:-}")
      b=$(median_of <<<"${rowfig[$key,b]:-}")
      ideal=$(median_of <<<"${rowfig[$key,ideal]:-}")
      b_ideal=$(median_of <<<"${rowfig[$key,b_ideal]:-}")
      n=${row%@*}
      local x=- rate=- within=- b_met=-
      if [[ $all != x && $all != - && $ideal != x && $ideal != - ]]; then
        x=$(fix "$(calc "$all / $ideal")" 2)
        rate=$(fix "$(calc "$n / $all")" 0)
        within=$(yes_no "$all <= 1.2 * $ideal")
      fi
      [[ $b != x && $b != - ]] && b_met=$(yes_no "$b <= 0.5")
      local acct
      acct=$(tr ' ' '\n' <<<"${rowfig[$key,acct]:-}" | grep -c '^no$' || true)
      local ideal_rate=-
      [[ $ideal != x && $ideal != - ]] && ideal_rate=$(fix "$(calc "$n / $ideal")" 0)
      out+=("$n|${row#*@}|$label|$ideal s|$all s ($(each_run <<<"${rowfig[$key,all]:-}"))|$x|$within|$rate|$ideal_rate|$b s ($(each_run <<<"${rowfig[$key,b]:-}"))|$b_ideal s|$b_met|$( ((acct == 0)) && echo "all runs" || echo "$acct runs not")")
    done
  done
  echo
  echo "Distributed scan, nftables: SOURCES x $SYNS SYNs taking turns, maxScanAttempts $SCAN_LIMIT, B: $B_SYNS SYNs from 0.2 s in, 10 ms apart; median of $ROUNDS round(s), each run in brackets"
  print_table "sources|frames/s|build|ideal|all blocked, after the first frame|× ideal|within 20%|blocks/s|ideal blocks/s|B blocked, after B's first SYN|B's ideal|B ≤ 0.5 s|logged + shed + not seen = sent" "${out[@]}"
}

scale_rows=()
scale_run=0
scenario_scale() {  # scenario_scale [LABEL]
  scale_run=$((scale_run + 1))
  local label=${1:-} name=scale${1:+-$1-$scale_run}
  MAX_ATTEMPTS=0
  # The start-up probe's address is blocked too (maxScanAttempts 0), so the
  # bound holds one more than the forged sources.
  ATTACK_CONFIG="firewall: nftables
maxActiveBlocks: $((SCALE_SOURCES + 1))"
  ATTACK_STAMPS=("will be unblocked at")
  ATTACK_WIRE_FILTER="src net 240.0.0.0/4"
  attack_up "$name" || { ATTACK_WIRE_FILTER=; return 1; }
  ATTACK_WIRE_FILTER=
  "$helpers/pcap_gen" distinct "$SCALE_SOURCES" 80 "$run/scale.pcap" >/dev/null || return 1
  say "== scale: $SCALE_SOURCES forged sources at $RATE/s, maxScanAttempts 0, maxActiveBlocks $((SCALE_SOURCES + 1)) (nftables)"
  replay "$run/scale.pcap" $((SCALE_SOURCES / RATE + 60))
  wait "$replay_pid" 2>/dev/null
  # The flood's end: its last frame on the wire (the capture file is read
  # once the replay is over; tcpdump has written it by then).
  sleep 0.5
  local t_end t0
  t_end=$(tcpdump -r "$run/wire.pcap" -nn -tt 2>/dev/null | awk 'NR == 1 { f = $1 } { l = $1 } END { print l }')
  t0=$(tcpdump -r "$run/wire.pcap" -nn -tt -c 1 2>/dev/null | awk '{ print $1 }')
  [[ -n $t_end ]] || { say "   no frame on the wire"; return 1; }
  local wait_s
  wait_s=$(calc "$t_end + 10 - $EPOCHREALTIME")
  awk -v w="$wait_s" 'BEGIN { exit !(w > 0) }' && sleep "$wait_s"
  local at10 hwm10
  at10=$(firewall_blocked nftables)
  hwm10=$(hwm_kb "$tw_pid")
  # Then wait for the rest, bounded.
  local limit=$((SCALE_SOURCES + 1)) drain_max=$DRAIN_MAX
  DRAIN_MAX=$SCALE_DRAIN
  scale_done() { (($(unblock_time_lines) >= limit)); }
  drain scale_done
  sleep $((TICK_SECONDS + 1))
  local fw_end hwm
  fw_end=$(firewall_blocked nftables)
  hwm=$(hwm_kb "$tw_pid")
  attack_down
  DRAIN_MAX=$drain_max

  local sent
  sent=$(replay_sent "$run/replay.out")
  in_force >"$run/in_force"
  local log_10 last n
  log_10=$(awk -v e="$t_end" '$2 ~ /^240\./ && $1 <= e + 10' "$run/in_force" | wc -l)
  read -r last n < <(forged_latest <"$run/in_force")
  local detected unseen refused errors
  detected=$(count_lines "$run/tw.log" "$(scan_from_re "$FORGED")")
  unseen=$(sum_counts "$run/tw.log" "$TW_NOT_SEEN_RE")
  refused=$(sum_counts "$run/tw.log" "$TW_BLOCK_LIMIT_RE")
  errors=$(count_lines "$run/tw.log" "$TW_PREFIX_RE$TW_FIREWALL_ERROR_RE")
  say "   sent $sent in $(since "$t0" "$t_end"); in the firewall 10 s after the last frame: $at10; in the log by then: $log_10"
  say "   after the wait: $n blocked in the log (the last $(since "$t_end" "$last") after the flood), $fw_end in the firewall"
  say "   logged $detected, not seen $unseen, refused at the bound $refused, $errors firewall errors; VmHWM ${hwm10:-?} kB at 10 s, ${hwm:-?} kB at the end"
  local share
  share=$(fix "$(calc "$SCALE_SOURCES > 0 ? 100 * $at10 / $SCALE_SOURCES : 0")" 2)
  local tag=${label:+$label|}
  scale_rows+=("${tag}blocked 10 s after the flood's last frame (firewall)|$at10 / $SCALE_SOURCES ($share%)|log: $log_10|>= 99%|$(yes_no "$share >= 99")")
  local all_met=no
  ((n >= SCALE_SOURCES)) && [[ -n $last ]] && all_met=$(yes_no "$last - $t_end <= 2")
  scale_rows+=("${tag}all blocked, after the flood's last frame|$( ((n >= SCALE_SOURCES)) && since "$t_end" "$last" || echo "$n by the cut-off, $SCALE_DRAIN s after the 10 s mark")|firewall at the end: $fw_end|<= 2 s|$all_met")
  local mib
  mib=$( [[ -n $hwm ]] && fix "$(calc "$hwm / 1024")" 1 || echo "?")
  scale_rows+=("${tag}daemon's peak RSS (VmHWM)|$mib MiB|at 10 s: $( [[ -n $hwm10 ]] && fix "$(calc "$hwm10 / 1024")" 1) MiB|<= 160 MiB|$( [[ -n $hwm ]] && yes_no "$hwm <= 160 * 1024" || echo no)")
  scale_rows+=("${tag}blocks refused at the bound|$refused|-|0|$(yes_no "$refused == 0")")
  scale_rows+=("${tag}frames logged + not seen = sent|$detected + $unseen = $((detected + unseen)) of $sent|-|= sent|$( [[ -n $sent ]] && yes_no "$detected + $unseen == $sent" || echo no)")
}

started=$EPOCHREALTIME
for s in "${scenarios[@]}"; do
  case $s in
    scan)
      for backend in $BACKENDS; do
        scenario_scan "$backend" || { say "   scan-$backend: set-up failed"; tw_world_down; }
      done
      ;;
    rows) scenario_rows ;;
    scale)
      saved_rate=$RATE saved_bin=$bin
      RATE=$SCALE_RATE
      if [[ -n ${BUILDS:-} || ${#stamp_methods[@]} -gt 1 ]]; then
        for ((round = 1; round <= ROUNDS; round++)); do
          nb=${#build_names[@]}
          for ((k = 0; k < nb; k++)); do
            i=$(((k + round) % nb))
            bin=${build_dirs[i]}
            STAMP=${build_stamps[i]}
            scenario_scale "${build_names[i]}" ||
              { say "   scale: set-up failed"; scale_rows+=("${build_names[i]}|set-up|failed|||no"); tw_world_down; }
          done
        done
      else
        scenario_scale || { say "   scale: set-up failed"; scale_rows+=("set-up|failed|||no"); tw_world_down; }
      fi
      RATE=$saved_rate bin=$saved_bin STAMP=${stamp_methods[0]}
      ;;
  esac
done

echo
echo "Ternwatch distributed scan ($(git -C "$src" describe --always --dirty 2>/dev/null || echo unknown commit), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(fix "$(calc "$EPOCHREALTIME - $started")" 0) s)"
[[ " ${scenarios[*]} " == *" scan "* ]] && scan_table
[[ " ${scenarios[*]} " == *" rows "* ]] && rows_table
if ((${#scale_rows[@]})); then
  echo
  echo "Scale: $SCALE_SOURCES forged sources at $SCALE_RATE frames/s, maxScanAttempts 0, maxActiveBlocks $((SCALE_SOURCES + 1)) (one for the probe), nftables"
  print_table "$( [[ -n ${BUILDS:-} || ${#stamp_methods[@]} -gt 1 ]] && echo "build|")figure|Ternwatch|beside it|target|met" "${scale_rows[@]}"
fi
for n in "${notes[@]}"; do echo "note: $n"; done
