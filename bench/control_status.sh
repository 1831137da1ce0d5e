#!/usr/bin/env bash
# --status of the real daemon against a firewall holding 20,000 blocks of the
# daemon's own form (INPUT drop rules, or drop-set elements), which the
# status lists as blocks without a pending unblock. The listing itself runs
# beside the main loop (its time is shown apart, as the bare command); the
# answer waits for one begun after the ask. bench/status_bench holds the blocks as
# active ones instead. Median and range of RUNS answers per backend.
# Everything happens in one network namespace of this script's own.
#
#   bench/control_status.sh [BIN_DIR]   env: BLOCKS (20000), RUNS (10), BACKENDS ("iptables nftables")
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-${TW_BIN_DIR:-$here/../build/bin}}" && pwd)
blocks=${BLOCKS:-20000}
runs=${RUNS:-10}
backends=${BACKENDS:-"iptables nftables"}
[[ $(id -u) == 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in ip iptables-restore nft sudo; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

ns=tw-cst-$$
work=$(mktemp -d /run/tw-cst.XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
def() { ip netns exec "$ns" "$@"; }
addr() { awk -v n="$1" 'BEGIN { for (i = 1; i <= n; i++) printf "10.%d.%d.%d\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256 }'; }

# times_ms CMD...: RUNS wall-clock times of CMD in ms, one a line
times_ms() {
  local i t0 t1
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  done | sort -n | awk '{ v[NR] = $1 / 1000 } END { printf "median %.1f ms (%.1f..%.1f)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

printf '%-9s %-7s %-38s %-38s %s\n' backend blocks "--status (real daemon)" "listing command alone" "orphans shown"
for backend in $backends; do
  cat >"$work/config.yaml" <<YAML
blockDuration: 30m
maxScanAttempts: 1000
device: lo
firewall: $backend
controlSocket: $work/control.sock
logging:
  filePath: $work/tw.log
YAML
  (cd "$work" && exec ip netns exec "$ns" "$bin/Ternwatch") >/dev/null 2>"$work/err" &
  pid=$!
  for _ in $(seq 100); do [[ -S $work/control.sock ]] && break; sleep 0.1; done
  if [[ $backend == iptables ]]; then
    { echo "*filter"; addr "$blocks" | sed 's/^/-A INPUT -s /; s/$/ -j DROP/'; echo COMMIT; } >"$work/fill"
    def iptables-restore --noflush "$work/fill"
    list=(sudo iptables -S INPUT)
  else
    for _ in $(seq 100); do def nft list table ip ternwatch >/dev/null 2>&1 && break; sleep 0.1; done
    { printf 'add element ip ternwatch dropped {'; addr "$blocks" | paste -sd, | sed 's/,/ timeout 1h, /g; s/$/ timeout 1h }/'; } >"$work/fill"
    def nft -f "$work/fill"
    list=(sudo nft list set ip ternwatch dropped)
  fi
  # Each status waits (up to 1 s) for a listing begun after it was asked.
  for _ in $(seq 100); do
    "$bin/Ternwatch" --socket "$work/control.sock" --status | grep -q "^Blocks without a pending unblock ($blocks," && break
    sleep 0.2
  done
  status=$(times_ms "$bin/Ternwatch" --socket "$work/control.sock" --status)
  bare=$(times_ms def "${list[@]}")
  shown=$("$bin/Ternwatch" --socket "$work/control.sock" --status | sed -n 's/^Blocks without a pending unblock (\([0-9]*\),.*/\1/p')
  printf '%-9s %-7s %-38s %-38s %s\n' "$backend" "$blocks" "$status" "$bare" "$shown"
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  [[ $backend == iptables ]] && def iptables -F INPUT
done
