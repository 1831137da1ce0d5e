#!/usr/bin/env bash
# Enforcement at scale: for each firewall backend (iptables rules, nftables
# sets) with 0, 1,000, 5,000 and 20,000 blocks already active, the time of
# the block step (probe, redirect, drop) and of the unblock (median of
# ROUNDS x STEPS of each, through the daemon's own backend code: real sudo +
# iptables, or the in-process netlink requests on the daemon's table), and
# the host's own traffic: an iperf3 TCP stream from an address that is not
# blocked (median of ROUNDS streams). Both backends run one after the other in one
# run; each figure is also shown as a ratio of the same backend's figure with
# no blocks. Everything happens inside two network namespaces of this
# script's own, joined by a veth pair; the active blocks are filled in one
# go (iptables-restore, one nft file) from 10.0.0.0/8.
#
#   bench/blocks_scale.sh [BIN_DIR]      (default: build/bin beside this file)
#   env: SIZES ("0 1000 5000 20000"), BACKENDS ("iptables nftables"),
#        ROUNDS (5), STEPS (5, per round), IPERF_SECONDS (3; 0: no stream),
#        BUILDS ("LABEL=BIN_DIR[:MODE] ...", default "this=BIN_DIR"): several
#        builds' drivers timed on the same fill, taking turns (the order
#        alternates from round to round), each with a row of its own; MODE
#        is the driver's (step, the default: the steps alone; blocker:
#        through the Blocker; keys: the Blocker with repeatOffenders and
#        networkBlocks), so "plain=build/bin:blocker keys=build/bin:keys"
#        sets the two side by side,
#        GAPS ("0"): microseconds between one step and the next, untimed;
#        each gap of the list is a driver run of its own per build and round
#        (rows "LABEL_gapNus"), PIN_CPU (the CPU the driver is pinned to)
#
# Back to back (gap 0) the steps include whatever the kernel defers from one
# step to the next. With no blocks active the sets' hash tables are at their
# smallest and grow (as the 4th, 7th, 13th ... element goes in) while a
# round's steps add to them; the growth runs in a kernel worker, and whether
# it runs while the round goes on decides the round: about 12 us a step when
# it does (the driver is switched out a handful of times, for the worker),
# about 24 us when it does not (one switch in the whole round) and the adds
# keep meeting a table past its load. So the figure with no blocks is
# bimodal back to back; with a gap of 100 us the worker has run before the
# next step and the rounds agree. The table shows the median of all steps
# and the range of the rounds' own medians ("LABEL_gapNus" rows).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-${TW_BIN_DIR:-$here/../build/bin}}" && pwd)
sizes=${SIZES:-"0 1000 5000 20000"}
backends=${BACKENDS:-"iptables nftables"}
rounds=${ROUNDS:-5}
steps=${STEPS:-5}
iperf_seconds=${IPERF_SECONDS:-3}
# The addresses the driver blocks and unblocks: outside the filler range and
# apart from the stream's client.
first_measured=198.51.100.100

# shellcheck source=../scripts/lib/netns.sh
source "$here/../scripts/lib/netns.sh"
# shellcheck source=../scripts/lib/bench.sh
source "$here/../scripts/lib/bench.sh"
bench_preflight "$bin" "" ip iptables iptables-restore nft iperf3 sudo timeout
declare -a build_names build_dirs build_gaps build_modes
read -ra gaps <<<"${GAPS:-0}"
for g in "${gaps[@]}"; do
  [[ $g =~ ^[0-9]+$ && $g -le 1000000 ]] || { echo "GAPS entries are 0..1000000 (us)" >&2; exit 1; }
done
for b in ${BUILDS:-"this=$bin"}; do
  [[ $b == *=* ]] || { echo "BUILDS entries are LABEL=BIN_DIR[:MODE]" >&2; exit 1; }
  d=${b#*=}
  m=step
  [[ $d == *:* ]] && m=${d##*:} d=${d%:*}
  [[ $m =~ ^(step|blocker|keys)$ ]] || { echo "MODE is step, blocker or keys" >&2; exit 1; }
  for g in "${gaps[@]}"; do
    build_names+=("${b%%=*}$( ((${#gaps[@]} > 1)) && echo "_gap${g}us")")
    build_dirs+=("$(cd "$d" && pwd)")
    build_gaps+=("$g")
    build_modes+=("$m")
  done
done
for d in "${build_dirs[@]}"; do bench_preflight "$d" blocks_driver; done
(( steps >= 1 && steps <= 1000 && rounds >= 1 )) || { echo "STEPS must be 1..1000, ROUNDS at least 1" >&2; exit 1; }

bench_scratch tw-blocks
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

bench_world_up "s$$"
def() { tw_in_def "$@"; }
tw_spawn iperf_pid "$TW_NS_DEF" "$work" "$work/iperf-server.out" "$work/iperf-server.err" \
  iperf3 -s -B "$TW_DEF_ADDR"
for _ in $(seq 1 50); do def ss -Hltn 'sport = :5201' | grep -q . && break; sleep 0.1; done

reset() {
  def iptables -F INPUT
  def iptables -t nat -F PREROUTING
  def nft delete table ip ternwatch 2>/dev/null || true
}

# fill BACKEND N: N active blocks from 10.0.0.1 up, each as the backend
# itself leaves a block, written in one go.
fill() {
  local backend=$1 n=$2
  if [[ $backend == iptables ]]; then
    awk -v n="$n" 'function a(i) { return sprintf("10.%d.%d.%d", int(i / 65536) % 256, int(i / 256) % 256, i % 256) }
      BEGIN {
        print "*filter"
        for (i = 1; i <= n; i++) print "-A INPUT -s " a(i) " -j DROP"
        print "COMMIT"
        print "*nat"
        for (i = 1; i <= n; i++) print "-A PREROUTING -s " a(i) " -p tcp --dport 1:65535 -j REDIRECT --to-port 9999"
        print "COMMIT"
      }' >"$work/fill"
    def iptables-restore --noflush "$work/fill"
  else
    def "$bin/blocks_driver" nftables declare
    ((n == 0)) && return 0
    awk -v n="$n" 'function a(i) { return sprintf("10.%d.%d.%d", int(i / 65536) % 256, int(i / 256) % 256, i % 256) }
      BEGIN {
        printf "add element ip ternwatch dropped {"
        for (i = 1; i <= n; i++) printf "%s %s timeout 1h", (i > 1 ? "," : ""), a(i)
        print " }"
        printf "add element ip ternwatch redirected {"
        for (i = 1; i <= n; i++) printf "%s %s", (i > 1 ? "," : ""), a(i)
        print " }"
      }' >"$work/fill"
    def nft -f "$work/fill"
  fi
}

active() {  # active BACKEND: the number of addresses dropped right now
  if [[ $1 == iptables ]]; then
    def iptables -S INPUT | grep -c -- '-j DROP$' || true
  else
    { def nft list set ip ternwatch dropped | grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' || true; } | wc -l
  fi
}

# stream: the receiver throughput, Mbit/s, of one stream from the
# attacker's own (never blocked) address.
stream() {
  local out
  out=$(tw_in_att timeout $((iperf_seconds + 15)) iperf3 -c "$TW_DEF_ADDR" -B "$TW_ATT_ADDR" \
    -t "$iperf_seconds" -f m 2>&1) || { echo "iperf3 failed: $out" >&2; return 1; }
  awk '/receiver/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") print $i }' <<<"$out"
}
median() {
  tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); print (NR % 2) ? v[m] : (v[m] + v[m + 1]) / 2 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "blocks_scale: $(nproc) CPUs, kernel $(uname -r), $(iptables --version), $(nft --version | cut -d' ' -f1-2)"
echo "per size: $rounds rounds of $steps block steps, $steps unblocks and one ${iperf_seconds}s iperf3 stream"
echo "iptables: sudo + iptables per operation; nftables: one netlink request per operation, in process"
declare -A block unblock tcp block_rounds
for backend in $backends; do
  # Rounds go over all the sizes in turn, so that a slow spell of this
  # shared machine spreads over every size instead of landing on one.
  for ((r = 0; r < rounds; r++)); do
    for n in $sizes; do
      reset
      t0=$(date +%s.%N)
      fill "$backend" "$n"
      t1=$(date +%s.%N)
      got=$(active "$backend")
      [[ $got == "$n" ]] || { echo "fill of $n blocks for $backend left $got" >&2; exit 1; }
      mbit=-
      ((iperf_seconds > 0)) && mbit=$(stream)
      nb=${#build_names[@]}
      for ((k = 0; k < nb; k++)); do
        i=$(((k + r) % nb))
        bn=${build_names[i]}
        gap_arg=()
        ((build_gaps[i] > 0)) && gap_arg=("${build_gaps[i]}")
        # A driver of an earlier build takes no mode: the steps alone.
        [[ ${build_modes[i]} == step ]] || gap_arg=("${build_gaps[i]}" "${build_modes[i]}")
        out=$(def ${PIN_CPU:+taskset -c "$PIN_CPU"} "${build_dirs[i]}/blocks_driver" "$backend" time "$steps" "$first_measured" "${gap_arg[@]}")
        got=$(active "$backend")
        [[ $got == "$n" ]] || { echo "after the timed steps $backend holds $got blocks, not $n" >&2; exit 1; }
        block[$backend,$bn,$n]+=" $(sed -n 's/^block_ms //p' <<<"$out")"
        block_rounds[$backend,$bn,$n]+=" $(sed -n 's/^block_ms //p' <<<"$out" | median)"
        unblock[$backend,$bn,$n]+=" $(sed -n 's/^unblock_ms //p' <<<"$out")"
        tcp[$backend,$bn,$n]+=" $mbit"
        printf '%-9s %-6s round %d %6d blocks: filled in %.2fs; block_ms%s; unblock_ms%s; stream %s Mbit/s\n' \
          "$backend" "$bn" "$((r + 1))" "$n" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
          "$(sed -n 's/^block_ms//p' <<<"$out")" "$(sed -n 's/^unblock_ms//p' <<<"$out")" "$mbit"
      done
    done
  done
  for bn in "${build_names[@]}"; do
    for n in $sizes; do
      block[$backend,$bn,$n]=$(median <<<"${block[$backend,$bn,$n]}")
      block_rounds[$backend,$bn,$n]=$(tr ' ' '\n' <<<"${block_rounds[$backend,$bn,$n]}" | grep . | sort -g | sed -n '1p;$p' | paste -sd' ' | awk '{ printf "%s-%s", $1, ($2 == "" ? $1 : $2) }')
      unblock[$backend,$bn,$n]=$(median <<<"${unblock[$backend,$bn,$n]}")
      tcp[$backend,$bn,$n]=$( ((iperf_seconds > 0)) && median <<<"${tcp[$backend,$bn,$n]}" || echo -)
    done
  done
done
reset

echo
echo "| backend | build | active blocks | block step (ms) | rounds' medians (ms) | × 0 blocks | unblock (ms) | × 0 blocks | TCP stream (Mbit/s) | × 0 blocks |"
echo "|---|---|---|---|---|---|---|---|---|---|"
base=${sizes%% *}
for backend in $backends; do
  for bn in "${build_names[@]}"; do
    for n in $sizes; do
      printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$backend" "$bn" "$n" \
        "${block[$backend,$bn,$n]}" "${block_rounds[$backend,$bn,$n]}" "$(ratio "${block[$backend,$bn,$n]}" "${block[$backend,$bn,$base]}")" \
        "${unblock[$backend,$bn,$n]}" "$(ratio "${unblock[$backend,$bn,$n]}" "${unblock[$backend,$bn,$base]}")" \
        "${tcp[$backend,$bn,$n]}" "$(ratio "${tcp[$backend,$bn,$n]}" "${tcp[$backend,$bn,$base]}")"
    done
  done
done
