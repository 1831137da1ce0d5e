#!/usr/bin/env bash
# Whether the firewall still holds what the daemon blocked, with the real
# daemon in a defender namespace, for each backend: a drop rule or drop-set
# element deleted by hand shows as not held at the next --status and
# --status --json, the metrics count it (promtool accepts them), one line
# is logged, and nothing puts it back; with the sets, a deleted table is
# declared again and every block it held shows as not held.
source "$(dirname "$0")/../../scripts/lib/netns_test.sh"
bin=$bin/Ternwatch

tw_require_tools ip iptables nft sudo promtool python3
[[ -x $bin ]] || { echo "FAIL: $bin is not built"; exit 1; }

KEEP=198.51.100.70
GONE=198.51.100.71

scratch=$(mktemp -d /run/tw-held.XXXXXX)
chmod 755 "$scratch"
cleanup() {
  tw_world_down
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tw_on_fail() { echo "      --- log tail"; tail -n 15 "$log" 2>/dev/null | sed 's/^/      | /'; }

tw_world_up "h$$" || { fail "network namespaces set up"; tw_finish; }

sock=$scratch/run/control.sock
ctl() {
  (cd "$scratch" && "$bin" "$@") >"$scratch/ctl.out" 2>"$scratch/ctl.err"
  rc=$?
}
logged() { grep -qF -- "$1" "$log" 2>/dev/null; }
count_of() { grep -cF -- "$1" "$log" 2>/dev/null || true; }
# The status part "Active blocks the firewall no longer holds (N, listed ...)"
# and the addresses under it, one a line.
# A listing begun after the ask is at most a second old (the age is
# rounded up to whole seconds).
not_held_part() {
  sed -n '/^Active blocks the firewall no longer holds (/,/^$/p' "$scratch/ctl.out" | sed '/^$/d' |
    sed -E 's/, listed [01]s ago\)/, listed now)/'
}
# The metrics file is written once per tick: two rewrites mean a whole tick
# went by.
ticks_pass() {
  local m0 m1 m2
  m0=$(stat -c %Y.%y "$scratch/metrics.prom" 2>/dev/null)
  tw_wait_for 20 sh -c "[ \"\$(stat -c %Y.%y '$scratch/metrics.prom' 2>/dev/null)\" != '$m0' ]" || return 1
  m1=$(stat -c %Y.%y "$scratch/metrics.prom")
  tw_wait_for 20 sh -c "[ \"\$(stat -c %Y.%y '$scratch/metrics.prom')\" != '$m1' ]"
}
json_held() { # json_held KEEP_HELD GONE_HELD NOT_HELD
  python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
held = {b["address"]: b["held"] for b in d["blocks"]}
want = {sys.argv[2]: json.loads(sys.argv[3]), sys.argv[4]: json.loads(sys.argv[5])}
assert held == want, held
assert d["notHeld"] == json.loads(sys.argv[6]), d["notHeld"]
' "$scratch/ctl.out" "$KEEP" "$1" "$GONE" "$2" "$3"
}

for backend in iptables nftables; do
  log=$scratch/$backend.log
  cat >"$scratch/config.yaml" <<YAML
blockDuration: 10m
maxScanAttempts: 3
device: "$TW_VETH_DEF"
firewall: $backend
controlSocket: $sock
metricsFile: $scratch/metrics.prom
whitelistedIPs: [$TW_ATT_ADDR]
logging:
  filePath: $log
YAML
  if [[ $backend == iptables ]]; then
    held_by_fw() { tw_in_def iptables -S INPUT | grep -qxF -- "-A INPUT -s $1/32 -j DROP"; }
    remove_by_hand() { tw_in_def iptables -D INPUT -s "$1" -j DROP; }
    where="have no drop rule in INPUT"
  else
    held_by_fw() { tw_in_def nft list set ip ternwatch dropped 2>/dev/null | grep -qE "(^|[ {,])$1( |,|$)"; }
    remove_by_hand() { tw_in_def nft delete element ip ternwatch dropped "{ $1 }"; }
    where="are missing from the drop set of table ip ternwatch"
  fi
  not_held() { ! held_by_fw "$1"; }
  both_held() { held_by_fw "$KEEP" && held_by_fw "$GONE"; }
  neither_held() { not_held "$KEEP" && not_held "$GONE"; }

  tw_spawn tw_pid "$TW_NS_DEF" "$scratch" "$scratch/stdout" "$scratch/stderr" "$bin"
  check "$backend: daemon running" tw_wait_for 15 logged "Running... Press Ctrl+C to stop"
  ctl --block "$KEEP"
  ctl --block "$GONE"
  check "$backend: both blocks in the firewall" both_held
  ctl --status
  check_eq "$backend: --status before: every block held" \
    "Active blocks the firewall no longer holds (0, listed now): removed outside the daemon and not put back; the address is let through" \
    "$(not_held_part)"

  remove_by_hand "$GONE"
  ctl --status
  check_eq "$backend: --status at the next ask: the block removed by hand is not held" \
    "Active blocks the firewall no longer holds (1, listed now): removed outside the daemon and not put back; the address is let through
  $GONE" "$(not_held_part)"
  ctl --status --json
  check_eq "$backend: --status --json: status 0" 0 "$rc"
  check "$backend: --status --json: held false for it, true for the other, notHeld 1" json_held true false 1
  ctl --metrics
  check "$backend: --metrics: promtool accepts the exposition" sh -c "promtool check metrics <'$scratch/ctl.out'"
  check "$backend: --metrics: the gauge counts it" grep -qx 'ternwatch_blocks_not_held 1' "$scratch/ctl.out"
  check "$backend: logged once" \
    test "$(count_of "Firewall check: 1 of 2 active blocks $where (removed outside this daemon)")" = 1
  check "$backend: the line, whole" logged "Firewall check: 1 of 2 active blocks $where (removed outside this daemon); they are not put back, and their addresses pass until their next connection attempt blocks them again"
  check "$backend: a whole tick later" ticks_pass
  check "$backend: not put back" not_held "$GONE"
  check "$backend: the metrics file counts it" grep -qx 'ternwatch_blocks_not_held 1' "$scratch/metrics.prom"
  check "$backend: the metrics file passes promtool" sh -c "promtool check metrics <'$scratch/metrics.prom'"

  if [[ $backend == nftables ]]; then
    tw_in_def nft delete table ip ternwatch
    check "nftables: the table is declared again" tw_wait_for 20 logged "Firewall: nftables table ip ternwatch was missing; declared it again"
    ctl --status
    check_eq "nftables: after the table was deleted both blocks are not held" \
      "Active blocks the firewall no longer holds (2, listed now): removed outside the daemon and not put back; the address is let through
  $KEEP
  $GONE" "$(not_held_part)"
    check "nftables: the new count logged" logged "Firewall check: 2 of 2 active blocks $where"
    check "nftables: neither put back" neither_held
  fi

  kill -INT "$tw_pid"
  check "$backend: stopped" tw_wait_for 10 sh -c "! kill -0 $tw_pid 2>/dev/null"
  wait "$tw_pid" 2>/dev/null
  tw_in_def iptables -F INPUT
  tw_in_def nft delete table ip ternwatch 2>/dev/null
  rm -f "$scratch/metrics.prom"
done
tw_finish
