#!/usr/bin/env bash
# The real daemon blocking IPv6 scanners, for each backend, in a defender
# namespace of this test's own: with ipv6 on, SYNs from one address of a
# /64 block the whole /64 (ip6tables' INPUT rule, or an element of the
# table ip6 ternwatch, declared at start), so another address inside it
# gets nothing while one outside is still answered; the status shows the
# block held; an operator's unblock lifts it. With ipv6 off the same SYNs
# block nothing and no ip6 table is declared. The machine's own ruleset is
# only read, to check that it stayed as it was.
source "$(dirname "$0")/../../scripts/lib/netns_test.sh"
daemon=$bin/Ternwatch

tw_require_tools ip iptables ip6tables nft sudo python3 timeout
[[ -x $daemon ]] || { echo "FAIL: $daemon is not built"; exit 1; }

host_before=$(nft list ruleset 2>&1)
scratch=$(mktemp -d /run/tw-v6d.XXXXXX)
chmod 755 "$scratch"
trap 'tw_world_down; rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
tw_world_up "6d$$" || { fail "network namespaces set up"; tw_finish; }

tw_on_fail() { echo "      --- log tail"; tail -n 15 "$log" 2>/dev/null | sed 's/^/      | /'; }

DEF6=2001:db8:ff::1
ATT6=2001:db8:ff::2
P64=2001:db8:1:2::/64
SCANNER=2001:db8:1:2::7   # scans
NEIGHBOUR=2001:db8:1:2::8 # inside the same /64, never scans
OUTSIDE=2001:db8:1:4::1   # outside it
SCANNER4=198.51.100.9     # an IPv4 scanner beside them
ip -n "$TW_NS_DEF" addr add "$DEF6/64" dev "$TW_VETH_DEF" nodad
ip -n "$TW_NS_ATT" addr add "$ATT6/64" dev "$TW_VETH_ATT" nodad
for a in $SCANNER $NEIGHBOUR $OUTSIDE; do ip -n "$TW_NS_ATT" addr add "$a/128" dev "$TW_VETH_ATT" nodad; done
ip -n "$TW_NS_ATT" addr add "$SCANNER4/32" dev "$TW_VETH_ATT"
ip -n "$TW_NS_DEF" -6 route add 2001:db8:1::/48 via "$ATT6"

def() { tw_in_def "$@"; }
logged() { grep -qF -- "$1" "$log" 2>/dev/null; }
sock=$scratch/run/control.sock
ctl() { (cd "$scratch" && "$daemon" "$@") >"$scratch/ctl.out" 2>"$scratch/ctl.err"; }

# syns SRC FIRST LAST: one connection attempt from SRC (either family) to
# each port of FIRST..LAST on the defender (the kernel's own SYNs; the
# ports are closed).
syns() {
  local dst=$DEF6
  [[ $1 == *:* ]] || dst=$TW_DEF_ADDR
  tw_in_att timeout 30 python3 - "$@" "$dst" <<'PY'
import socket, sys
src, first, last, dst = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
family = socket.AF_INET6 if ":" in src else socket.AF_INET
for port in range(first, last + 1):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((src, 0))
    s.settimeout(1)
    try:
        s.connect((dst, port))
    except OSError:
        pass
    s.close()
PY
}
# reply SRC: what a connection from SRC to a closed port gets: refused or timeout.
reply() {
  tw_in_att timeout 10 python3 - "$1" "$DEF6" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.bind((sys.argv[1], 0))
s.settimeout(2)
try:
    s.connect((sys.argv[2], 81))
    print("open")
except ConnectionRefusedError:
    print("refused")
except OSError:
    print("timeout")
PY
}
dropped6() {
  if [[ $backend == iptables ]]; then def ip6tables -S INPUT | grep -qxF -- "-A INPUT -s $P64 -j DROP"
  else def nft list set ip6 ternwatch dropped 2>/dev/null | grep -qF "$P64"; fi
}
not_dropped6() { ! dropped6; }
dropped4() {
  if [[ $backend == iptables ]]; then def iptables -S INPUT | grep -qxF -- "-A INPUT -s $SCANNER4/32 -j DROP"
  else def nft list set ip ternwatch dropped 2>/dev/null | grep -qF "$SCANNER4"; fi
}

run() { # run BACKEND IPV6
  backend=$1
  log=$scratch/$1-$2.log
  cat >"$scratch/config.yaml" <<YAML
blockDuration: 10m
maxScanAttempts: 3
device: "$TW_VETH_DEF"
firewall: $1
controlSocket: $sock
whitelistedIPs: [$TW_ATT_ADDR]
ipv6: $2
logging:
  filePath: $log
YAML
  tw_spawn tw_pid "$TW_NS_DEF" "$scratch" "$scratch/stdout" "$scratch/stderr" "$daemon"
  check "$1 ipv6 $2: daemon running" tw_wait_for 15 logged "Running... Press Ctrl+C to stop"
}
stop() {
  kill -INT "$tw_pid"
  check "$backend: stopped" tw_wait_for 10 sh -c "! kill -0 $tw_pid 2>/dev/null"
  wait "$tw_pid" 2>/dev/null
  def ip6tables -F INPUT; def ip6tables -t nat -F PREROUTING; def iptables -F INPUT
  def nft delete table ip ternwatch 2>/dev/null; def nft delete table ip6 ternwatch 2>/dev/null
}

for backend in iptables nftables; do
  run $backend true
  if [[ $backend == nftables ]]; then
    check "nftables: table ip6 ternwatch declared at start" sh -c "ip netns exec '$TW_NS_DEF' nft list table ip6 ternwatch >/dev/null"
    # Every block and unblock below runs with what is left: CAP_NET_ADMIN
    # (and CAP_KILL), which the ip6 table needs no more than the ip one.
    check "nftables: privileges dropped before the scan" \
      tw_wait_for 10 sh -c "grep -qxE 'CapEff:[[:space:]]+0000000000001020' /proc/$tw_pid/status"
  fi
  check_eq "$backend: before the scan" "refused refused" "$(reply $NEIGHBOUR) $(reply $OUTSIDE)"
  syns $SCANNER 1 6
  check "$backend: the /64 is blocked" tw_wait_for 20 logged "IP $P64 will be unblocked at"
  check "$backend: the scan line names the address" logged "from $SCANNER"
  check "$backend: the firewall drops the /64" dropped6
  syns $SCANNER4 1 6
  check "$backend: the IPv4 scanner is blocked too" tw_wait_for 20 logged "IP $SCANNER4 will be unblocked at"
  check "$backend: through the IPv4 firewall" dropped4
  check_eq "$backend: inside the /64 nothing answers, outside it the host does" "timeout refused" \
    "$(reply $NEIGHBOUR) $(reply $OUTSIDE)"
  ctl --status
  check "$backend: --status lists the /64" grep -qF "$P64" "$scratch/ctl.out"
  check "$backend: --status lists the IPv4 scanner" grep -qF "$SCANNER4" "$scratch/ctl.out"
  check "$backend: --status: both blocks are held" \
    grep -q "^Active blocks the firewall no longer holds (0, listed" "$scratch/ctl.out"
  ctl --unblock "$P64"
  check "$backend: an operator's unblock lifts the drop" tw_wait_for 10 not_dropped6
  check_eq "$backend: after the unblock" "refused" "$(reply $NEIGHBOUR)"
  check "$backend: the IPv4 block stays" dropped4
  check "$backend: no firewall or privilege error" sh -c "! grep -qE 'Error|failed' '$log'"
  stop
done

for backend in iptables nftables; do
  run $backend false
  syns $SCANNER 1 6
  # Seen in order: once the IPv4 scanner sent after them is blocked, the
  # IPv6 SYNs were passed over.
  syns $SCANNER4 1 6
  check "$backend ipv6 false: the IPv4 scanner is blocked" tw_wait_for 20 logged "IP $SCANNER4 will be unblocked at"
  check "$backend ipv6 false: nothing of IPv6 logged or blocked" sh -c "! grep -q '2001:db8' '$log'"
  check "$backend ipv6 false: no ip6tables rule" test -z "$(def ip6tables -S INPUT | grep -v '^-P')"
  check "$backend ipv6 false: no table ip6 ternwatch" sh -c "! ip netns exec '$TW_NS_DEF' nft list table ip6 ternwatch 2>/dev/null"
  check_eq "$backend ipv6 false: still answered" "refused" "$(reply $NEIGHBOUR)"
  stop
done

check_eq "the machine's own ruleset is untouched" "$host_before" "$(nft list ruleset 2>&1)"
tw_finish
