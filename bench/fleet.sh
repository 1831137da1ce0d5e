#!/usr/bin/env bash
# Fleet figures. A redis-server of its own on a unix socket in a scratch
# directory (no TCP port anywhere), stopped by its PID at the end.
#   1. Propagation: bench/fleet_driver runs HOSTS fleet units in one
#      process, 1,000 blocks, each host in turn the origin; the time from
#      the origin's "Blocking IP" line to the drop on every other host, p50
#      and p99, for 3 and 10 hosts. The backend is a recording stand-in, so
#      the figure is the fleet's part; a real backend adds its own drop time
#      on the receiving host (bench/blocks_scale.sh).
#   2. Counting: the capture thread's path for counted SYNs from distinct
#      sources at RATE per second, with and without fleet counting, RUNS
#      times each, alternating, the server emptied before each run: process
#      CPU per counted SYN (redis-server's own CPU is printed apart).
#   3. Redis down (UNDER_ATTACK=1): bench/under_attack.sh SCENARIOS with and
#      without a fleet: mapping whose Redis does not answer.
# The anchor: blocks pulled from a central service on a 10 s poll reach a
# host 5 s after they are made on average, 10 s at worst.
#
#   bench/fleet.sh [BIN_DIR]
#   env: RATE (100000), SECONDS_PER_RUN (5), RUNS (3), BLOCKS (1000),
#        UNDER_ATTACK (0), SCENARIOS ("syn1k syn10k flood")
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-${TW_BIN_DIR:-$here/../build/bin}}" && pwd)
rate=${RATE:-100000}
secs=${SECONDS_PER_RUN:-5}
runs=${RUNS:-3}
blocks=${BLOCKS:-1000}
command -v redis-server >/dev/null || { echo "missing redis-server" >&2; exit 1; }
[[ -x $bin/fleet_driver ]] || { echo "missing $bin/fleet_driver (build it first)" >&2; exit 1; }

work=$(mktemp -d /tmp/tw-fleet-bench.XXXXXX)
sock=$work/redis.sock
redis_pid=
cleanup() {
  [[ -n $redis_pid ]] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
redis-server --port 0 --unixsocket "$sock" --unixsocketperm 700 --save "" --appendonly no \
  --daemonize no --dir "$work" >"$work/redis.log" 2>&1 &
redis_pid=$!
for _ in $(seq 1 100); do redis-cli -s "$sock" ping >/dev/null 2>&1 && break; sleep 0.05; done
rcli() { redis-cli -s "$sock" "$@"; }
redis_cpu() { awk '{ print $14 + $15 }' "/proc/$redis_pid/stat"; }
hz=$(getconf CLK_TCK)

echo "== propagation: $blocks shared blocks, one every 2 ms, origins in turn"
for hosts in 3 10; do
  rcli flushall >/dev/null
  "$bin/fleet_driver" propagation "$sock" "$hosts" "$blocks" 2000
done
echo "   anchor: a 10 s poll of a central service: 5,000 ms on average, 10,000 ms at worst"

echo "== counting: $rate counted SYN/s from distinct sources, ${secs}s per run, $runs runs each"
declare -a off on
for ((r = 0; r < runs; r++)); do
  for mode in off on; do
    rcli flushall >/dev/null
    c0=$(redis_cpu)
    line=$("$bin/fleet_driver" counting "$sock" "$secs" "$rate" "$mode")
    c1=$(redis_cpu)
    echo "   $line redis_cpu_s=$(awk -v a="$c0" -v b="$c1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')"
    us=$(sed -nE 's/.*cpu_us_per_syn=([0-9.]+).*/\1/p' <<<"$line")
    if [[ $mode == off ]]; then off+=("$us"); else on+=("$us"); fi
  done
done
awk -v off="${off[*]}" -v on="${on[*]}" 'BEGIN {
  n = split(off, a, " "); split(on, b, " "); sa = 0; sb = 0
  for (i = 1; i <= n; i++) { sa += a[i]; sb += b[i] }
  printf "   mean CPU per counted SYN: %.3f us without, %.3f us with fleet counting: %+.1f%% (target <= +10%%)\n",
    sa / n, sb / n, (sb / sa - 1) * 100 }'

if [[ ${UNDER_ATTACK:-0} == 1 ]]; then
  scenarios=${SCENARIOS:-"syn1k syn10k flood"}
  echo "== Redis down: bench/under_attack.sh $scenarios, without and with a fleet: whose Redis never answers"
  # shellcheck disable=SC2086
  TW_BIN_DIR=$bin "$here/under_attack.sh" $scenarios
  # 198.51.100.200 is on the defender's link and nobody has it: every
  # connection attempt fails after the ARP timeout.
  # shellcheck disable=SC2086
  EXTRA_CONFIG=$'fleet:\n  redis: "198.51.100.200:6379"\n  name: down\n  maxHosts: 2' \
    TW_BIN_DIR=$bin "$here/under_attack.sh" $scenarios
fi
