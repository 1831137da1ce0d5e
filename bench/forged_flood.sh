#!/usr/bin/env bash
# Forged flood against the bound on active blocks: with maxScanAttempts 0
# every SYN of a new source asks for a block, and tcpreplay sends COUNT SYNs
# from COUNT forged sources (240.0.0.0/4) onto the defender's veth. Meanwhile
# an iperf3 TCP stream runs from the attacker's own address (whitelisted,
# so it is never blocked) to the defender. Reports, per firewall backend:
#   - the stream's throughput during the flood against the same stream
#     during the same flood with no daemon running (the reference: what the
#     flood itself costs the host is not the daemon's), and the ratio; the
#     stream on a calm link is printed too. Single streams on a shared
#     machine vary by a fifth, so with ROUNDS > 1 each round measures its
#     own reference right before its backends' runs, each run is set against
#     its round's reference, and the median ratio per backend ends the run;
#   - the addresses blocked at the end against the bound;
#   - that every block decision is accounted for: blocks made plus blocks
#     refused at the bound (from the "Block limit reached" lines) equal the
#     decision lines, and what the log saw plus what the kernel dropped
#     before capture ("Not seen" lines) against what was sent;
#   - the daemon's CPU time (user + system) over its run, and its peak
#     resident memory (VmHWM of the daemon and its capture reader, added).
# With KEYS="off on" each backend runs twice per round, without and with
# repeatOffenders and networkBlocks, side by side.
# Everything runs inside two namespaces it creates and removes; real sudo
# and iptables-nft (or nft) change only the defender namespace's firewall.
#
#   bench/forged_flood.sh [BIN_DIR]     (default: build/bin beside this file)
#   env: COUNT (200000), RATE (packets/s, 50000), STREAM_SECONDS (15),
#        BACKENDS ("iptables nftables"), BOUND (empty: the daemon's default),
#        ROUNDS (1), KEYS ("off"; "off on" for both)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-${TW_BIN_DIR:-$here/../build/bin}}" && pwd)
count=${COUNT:-200000}
rate=${RATE:-50000}
stream_seconds=${STREAM_SECONDS:-15}
backends=${BACKENDS:-"iptables nftables"}
bound=${BOUND:-}
rounds=${ROUNDS:-1}
keys_list=${KEYS:-off}
[[ $rounds =~ ^[0-9]+$ ]] && ((rounds >= 1 && rounds <= 20)) || { echo "ROUNDS must be 1..20" >&2; exit 1; }
scan_port=80

# shellcheck source=../scripts/lib/netns.sh
source "$here/../scripts/lib/netns.sh"
# shellcheck source=../scripts/lib/bench.sh
source "$here/../scripts/lib/bench.sh"
bench_preflight "$bin" "Ternwatch ternbell pcap_gen" tcpreplay iperf3 sudo ip timeout

bench_scratch tw-flood
trap bench_cleanup EXIT

bench_world_up "f$$"

"$bin/pcap_gen" distinct "$count" "$scan_port" "$work/flood.pcap" >/dev/null

tw_spawn iperf_srv "$TW_NS_DEF" "$work" "$work/iperf3-server.out" "$work/iperf3-server.err" iperf3 -s
tw_wait_for 5 ip netns exec "$TW_NS_DEF" bash -c '</dev/tcp/127.0.0.1/5201' 2>/dev/null || true

# stream SECONDS: the attacker's own TCP stream to the defender, in Mbit/s.
stream() {
  ip netns exec "$TW_NS_ATT" timeout $(($1 + 20)) iperf3 -c "$TW_DEF_ADDR" -t "$1" -J >"$work/iperf3.json"
  awk -F: '/"sum_received"/ {f = 1} f && /"bits_per_second"/ {gsub(/[ ,]/, "", $2); printf "%.0f", $2 / 1e6; exit}' \
    "$work/iperf3.json"
}

# The drop rules or set elements in the defender's firewall.
active_blocks() {
  case $1 in
    iptables) ip netns exec "$TW_NS_DEF" iptables -S INPUT | grep -c -- '-j DROP' || true ;;
    nftables) ip netns exec "$TW_NS_DEF" nft list set ip ternwatch dropped 2>/dev/null |
                grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' | wc -l ;;
  esac
}

# flood: replays the forged SYNs onto the defender's veth in the background.
flood() {
  ip netns exec "$TW_NS_ATT" timeout 300 tcpreplay -q -i "$TW_VETH_ATT" --pps="$rate" "$work/flood.pcap" \
    >"$work/replay.out" 2>&1 &
  replay=$!
}

calm=$(stream "$stream_seconds")
echo "stream on a calm link, no daemon: $calm Mbit/s over ${stream_seconds}s"
declare -A ratios streams
references=""
median() {
  tr ' ' '\n' | grep -E '^[0-9.]+$' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else { m = int((NR + 1) / 2); printf "%.6g", (NR % 2) ? v[m] : (v[m] + v[m + 1]) / 2 } }'
}
# peak_kb PID: VmHWM of PID and of its children (the capture reader), in kB.
peak_kb() {
  local p kids total=0 kb
  kids=$(cat /proc/"$1"/task/*/children 2>/dev/null)
  for p in "$1" $kids; do
    kb=$(awk '/VmHWM/ {print $2}' /proc/"$p"/status 2>/dev/null)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
printf '\n%-5s %-9s %-5s %-12s %-12s %-6s %-7s %-8s %-8s %-8s %-9s %-9s %-9s %-9s %s\n' round backend keys "stream Mb/s" "ref Mb/s" ratio \
  "cpu s" "peak MiB" blocked bound decisions blocks refused "not seen" accounted
for ((round = 1; round <= rounds; round++)); do
  flood
  reference=$(stream "$stream_seconds")
  wait "$replay" || true
  echo "stream during the flood, no daemon (the reference of round $round): $reference Mbit/s"
  references+=" $reference"
  for run in $(for b in $backends; do for k in $keys_list; do echo "$b:$k"; done; done); do
    backend=${run%%:*} keys=${run#*:}
    rm -f "$work/Ternwatch.log"
    extra=("whitelistedIPs: [$TW_ATT_ADDR]")
    if [[ $keys == on ]]; then
      extra+=("repeatOffenders:" "  factor: 2" "networkBlocks:" "  after: 8" "  within: 1h")
    fi
    [[ $backend == iptables ]] || extra+=("firewall: $backend")
    [[ -n $bound ]] && extra+=("maxActiveBlocks: $bound")
    bench_config "$work/config.yaml" "$TW_VETH_DEF" "$work" "$work/Ternwatch.log" 30m 0 "${extra[@]}"
    ip netns exec "$TW_NS_DEF" iptables -F INPUT 2>/dev/null || true
    ip netns exec "$TW_NS_DEF" nft delete table ip ternwatch 2>/dev/null || true

    tw_spawn tw "$TW_NS_DEF" "$work" "$work/tw.out" "$work/tw.err" "$bin/Ternwatch"
    if ! tw_wait_for 10 has_line "$work/Ternwatch.log" "$TW_STARTED_RE"; then
      echo "$backend: Ternwatch did not start:"; cat "$work/tw.err" "$work/Ternwatch.log" 2>/dev/null
      tw_stop "$tw" INT
      continue
    fi
    sleep 1

    # The stream starts with the flood and outlasts it.
    flood
    during=$(stream "$stream_seconds")
    wait "$replay" || { echo "tcpreplay failed:"; cat "$work/replay.out"; }
    sent=$(replay_sent "$work/replay.out")

    # Let the daemon work through what it holds: until the log stops growing
    # for two seconds in a row (at most 180 s), then one more tick for the
    # count lines.
    prev=-1
    for ((i = 0; i < 180; i++)); do
      now=$(wc -l <"$work/Ternwatch.log")
      [[ $now == "$prev" ]] && break
      prev=$now
      sleep 2
    done
    sleep 6
    blocked=$(active_blocks "$backend")
    # The daemon's CPU time, user + system, over its whole run.
    cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$tw/stat" 2>/dev/null || echo "?")
    peak=$(awk -v kb="$(peak_kb "$tw")" 'BEGIN { printf "%.1f", kb / 1024 }')
    tw_stop "$tw" INT
    wait "$tw" 2>/dev/null || true

    log=$work/Ternwatch.log
    decisions=$(count_lines "$log" "$TW_EXCEEDED_RE")
    blocks=$(count_lines "$log" "$TW_PREFIX_RE$TW_BLOCKING_RE")
    refused=$(sum_counts "$log" "$TW_BLOCK_LIMIT_RE")
    not_seen=$(sum_counts "$log" "$TW_NOT_SEEN_RE")
    detected=$(count_lines "$log" "$TW_SCAN_RE")
    limit=$(grep -o 'limit [0-9]*)' "$work/Ternwatch.log" | tail -n 1 | tr -dc 0-9)
    [[ -n $limit ]] || limit=${bound:-default}
    # A network's block (networkBlocks) has a decision line of its own, and
    # is counted among the blocks or the refusals.
    networks=$(count_lines "$log" "${TW_PREFIX_RE}Network [0-9./]+ had [0-9]+ of its sources blocked")
    accounted="$((blocks + refused - networks))/$decisions decisions, $((detected + not_seen))/$sent frames"
    ratio=$(awk -v a="$during" -v b="$reference" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
    ratios[$run]+=" $ratio"
    streams[$run]+=" $during"
    printf '%-5s %-9s %-5s %-12s %-12s %-6s %-7s %-8s %-8s %-8s %-9s %-9s %-9s %-9s %s\n' "$round" "$backend" "$keys" "$during" \
      "$reference" "$ratio" "$cpu" "$peak" "$blocked" "$limit" "$decisions" "$blocks" "$refused" "$not_seen" "$accounted"
  done
done
if ((rounds > 1)); then
  echo
  for run in $(for b in $backends; do for k in $keys_list; do echo "$b:$k"; done; done); do
    m_ref=$(median <<<"$references")
    m_run=$(median <<<"${streams[$run]}")
    echo "$run: stream / reference per round:${ratios[$run]}; median $(median <<<"${ratios[$run]}");" \
      "median stream $m_run / median reference $m_ref Mbit/s = $(awk -v a="$m_run" -v b="$m_ref" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
  done
fi
