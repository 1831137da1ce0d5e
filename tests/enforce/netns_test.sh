#!/usr/bin/env bash
# Real sudo and real iptables inside a network namespace of this test's own:
# block adds the NAT redirect and the INPUT drop, the probe sees the drop,
# unblock removes only the drop, and without sudo on PATH both failures are
# logged. The firewall of the machine's own namespace is only read, to check
# that it stayed as it was.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/check.sh"

drv=${TW_BIN_DIR:?}/enforce_netns_driver
tw_require_root
tw_require_tools ip iptables sudo

ns=tw-enf-$$
host_before=$(iptables -S; iptables -t nat -S)
cleanup() { ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$ns"
nsx() { ip netns exec "$ns" "$@"; }


ip=198.51.100.7
drop_rule="-A INPUT -s $ip/32 -j DROP"
redirect_rule="-A PREROUTING -s $ip/32 -p tcp -m tcp --dport 1:65535 -j REDIRECT --to-ports 9999"

check_eq "probe before block" "not blocked" "$(nsx "$drv" probe $ip)"
check_eq "block log" "Redirecting IP: $ip to port 9999 BANNER
Blocking IP: $ip" "$(nsx "$drv" block $ip)"
check_eq "drop rule listed" "$drop_rule" "$(nsx iptables -S INPUT | grep -- "-s $ip/" || true)"
check_eq "redirect rule listed" "$redirect_rule" "$(nsx iptables -t nat -S PREROUTING | grep -- "-s $ip/" || true)"
check_eq "probe after block" "blocked" "$(nsx "$drv" probe $ip)"
check_eq "longer address not matched" "not blocked" "$(nsx "$drv" probe 198.51.100.70)"
check_eq "second block" "IP $ip is already blocked" "$(nsx "$drv" block $ip)"

check_eq "unblock log" "Unblocking IP: $ip" "$(nsx "$drv" unblock $ip)"
check_eq "drop rule gone" "" "$(nsx iptables -S INPUT | grep -- "-s $ip/" || true)"
check_eq "redirect rule stays" "$redirect_rule" "$(nsx iptables -t nat -S PREROUTING | grep -- "-s $ip/" || true)"
check_eq "probe after unblock" "not blocked" "$(nsx "$drv" probe $ip)"
check_eq "unblock of missing rule" "Unblocking IP: $ip
Error unblocking IP $ip: exit status 1" "$(nsx "$drv" unblock $ip)"

# Timed unblock through the pending list and the real clock.
ip2=198.51.100.8
out=$(nsx "$drv" cycle $ip2 300)
check_eq "cycle log" "Redirecting IP: $ip2 to port 9999 BANNER
Blocking IP: $ip2
Unblocking IP: $ip2" "$(grep -v 'will be unblocked at' <<<"$out")"
check_eq "cycle schedules once" "1" "$(grep -c "^IP $ip2 will be unblocked at " <<<"$out")"
check_eq "cycle drop gone" "" "$(nsx iptables -S INPUT | grep -- "-s $ip2/" || true)"
check_eq "cycle redirect stays" "1" "$(nsx iptables -t nat -S PREROUTING | grep -c -- "-s $ip2/" || true)"

# No sudo on PATH: the probe fails silently, both commands log the lookup error.
ip3=198.51.100.9
nf='exec: "sudo": executable file not found in $PATH'
check_eq "sudo missing" "Redirecting IP: $ip3 to port 9999 BANNER
Error redirecting IP $ip3 to banner service: $nf
Blocking IP: $ip3
Error blocking IP $ip3: $nf" "$(nsx env PATH=/nonexistent "$drv" block $ip3)"
check_eq "sudo missing adds nothing" "0" "$( (nsx iptables -S; nsx iptables -t nat -S) | grep -c -- "-s $ip3/" || true)"

# Time from the block decision until the drop rule is in place.
nsx "$drv" time-block 50
check_eq "timed blocks all dropped" "50" "$(nsx iptables -S INPUT | grep -c -- '-j DROP$' || true)"

check_eq "host firewall unchanged" "$host_before" "$(iptables -S; iptables -t nat -S)"
tw_finish
