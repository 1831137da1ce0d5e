#!/usr/bin/env bash
# Propagation with real daemons: HOSTS Ternwatch daemons and a redis-server,
# each in a network namespace of its own on one bridge (scripts/lib/
# fleet_world.sh), the chosen firewall backend with real sudo inside each
# daemon's namespace. BLOCKS forged sources (240.0.0.0/4) each send three
# SYNs more than the limit to host 1, one source every GAP_MS. For each block and
# each other host: the time from host 1's "Blocking IP" line to the other
# host's "will be unblocked at" line, which that host writes once its drop is
# in place (line times from bench/log_stamp). Prints p50, p99, max and how
# many never arrived.
#
#   bench/fleet_live.sh [BIN_DIR]
#   env: HOSTS (3), BLOCKS (50), GAP_MS (200), BACKEND (nftables or iptables),
#        KEEP=1 keeps the scratch directory
set -uo pipefail
exec </dev/null
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
bin=$(cd "${1:-${TW_BIN_DIR:-$src/build/bin}}" && pwd) || exit 1
hosts=${HOSTS:-3}
blocks=${BLOCKS:-50}
gap_ms=${GAP_MS:-200}
backend=${BACKEND:-nftables}
max_attempts=2
[[ $(id -u) == 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in ip nft sudo hping3 redis-server redis-cli timeout awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
for b in Ternwatch log_stamp; do [[ -x $bin/$b ]] || { echo "missing $bin/$b" >&2; exit 1; }; done
# shellcheck source=../scripts/lib/netns.sh
source "$src/scripts/lib/netns.sh"
# shellcheck source=../scripts/lib/fleet_world.sh
source "$src/scripts/lib/fleet_world.sh"

work=$(mktemp -d /run/tw-fleet-live.XXXXXX)
chmod 755 "$work"
trap 'fleet_world_down; if [[ ${KEEP:-0} == 1 ]]; then echo "kept $work"; else rm -rf "$work"; fi' EXIT
trap 'exit 130' INT TERM
fleet_world_up "p$$" "$hosts" || { echo "world set-up failed" >&2; exit 1; }

wait_until() {
  local i
  for ((i = 0; i < $1 * 20; i++)); do "${@:2}" && return 0; sleep 0.05; done
  return 1
}
logged() { grep -qE -- "$2" "$1" 2>/dev/null; }

mkdir -p "$work/redis"
tw_spawn redis_pid "$FW_NS_R" "$work/redis" "$work/redis/out" "$work/redis/err" \
  redis-server --bind "$FW_REDIS_ADDR" --port 6379 --save "" --appendonly no --protected-mode no --daemonize no
wait_until 10 eval 'ip netns exec "$FW_NS_R" redis-cli -h "$FW_REDIS_ADDR" ping >/dev/null 2>&1' ||
  { echo "redis-server did not start" >&2; exit 1; }

fw_key=
[[ $backend == nftables ]] && fw_key="firewall: nftables"
for ((i = 0; i < hosts; i++)); do
  d=$work/h$i
  mkdir -p "$d"
  cat >"$d/config.yaml" <<YAML
blockDuration: 10m
maxScanAttempts: $max_attempts
maxActiveBlocks: $((blocks + 100))
device: "${FW_DEV_H[i]}"
$fw_key
controlSocket: $d/control.sock
logging:
  filePath: $d/tw.log
  maxSizeMB: 1024
fleet:
  redis: "$FW_REDIS_ADDR:6379"
  name: h$i
YAML
  tw_spawn pid "${FW_NS_H[i]}" "$d" "$d/stdout" "$d/stderr" "$bin/Ternwatch"
  "$bin/log_stamp" "$d/tw.log" "$d/stamped" "Blocking IP" "will be unblocked at" "Connected to redis" &
  TW_SPAWNED_PIDS+=($!)
done
for ((i = 0; i < hosts; i++)); do
  wait_until 20 logged "$work/h$i/stamped" "Connected to redis" || { echo "host $i did not connect" >&2; exit 1; }
done
# The capture opens after the connection may; give it a moment, then check
# that host 1 sees and blocks a first source.
sleep 1

echo "== $hosts hosts, backend $backend, $blocks blocks from host 1, one every $gap_ms ms"
senders=()
for ((k = 0; k < blocks; k++)); do
  ip netns exec "$FW_NS_A" timeout 5 hping3 -q -S -a "240.0.$((k / 250)).$((k % 250 + 1))" -p ++1000 -i u1000 \
    -c $((max_attempts + 3)) "${FW_ADDR_H[0]}" >/dev/null 2>&1 &
  senders+=($!)
  sleep "$(awk -v g="$gap_ms" 'BEGIN { printf "%.3f", g / 1000 }')"
done
# The senders end within 5 s; then host 1 has made every block it will.
wait "${senders[@]}"
# Host 1 works through its block steps one after the other; it has made
# every block it will once its count stops growing for 2 s.
made=-1
for ((i = 0; i < 600; i++)); do
  n=$(grep -c "Blocking IP" "$work/h0/stamped")
  ((n == made)) && break
  made=$n
  sleep 2
done
wait_all() {
  local i n
  for ((i = 1; i < hosts; i++)); do
    n=$(grep -c "will be unblocked at" "$work/h$i/stamped" 2>/dev/null)
    ((n >= made)) || return 1
  done
}
wait_until $((made / 5 + 30)) wait_all
sleep 0.5

# One line per (block, receiving host): milliseconds from host 1's
# "Blocking IP" to that host's "will be unblocked at".
for ((i = 1; i < hosts; i++)); do
  awk -v origin="$work/h0/stamped" '
    BEGIN {
      while ((getline line < origin) > 0) {
        n = split(line, f, " ")
        if (line ~ / Blocking IP: /) { ip = f[n]; if (!(ip in start)) start[ip] = f[1] }
      }
    }
    / will be unblocked at / {
      for (j = 1; j <= NF; j++) if ($j == "IP") { ip = $(j + 1); break }
      if ((ip in start) && !(ip in seen)) { seen[ip] = 1; printf "%.3f\n", ($1 - start[ip]) * 1000 }
    }' "$work/h$i/stamped"
done | sort -n >"$work/ms"
samples=$(wc -l <"$work/ms")
want=$((made * (hosts - 1)))
echo "   host 1 blocked $made of the $blocks sources"

awk -v want="$want" -v hosts="$hosts" '{ v[NR] = $1 } END {
  if (NR == 0) { print "   no block arrived"; exit 1 }
  p50 = v[int(0.50 * (NR - 1) + 1.5)]; p99 = v[int(0.99 * (NR - 1) + 1.5)]
  if (p50 == "") p50 = v[NR]; if (p99 == "") p99 = v[NR]
  printf "   samples %d of %d, missing %d: p50 %.1f ms, p99 %.1f ms, max %.1f ms (target p99 <= 200 ms; anchor: a 10 s poll, 5,000 ms on average)\n",
    NR, want, want - NR, p50, p99, v[NR] }' "$work/ms"
