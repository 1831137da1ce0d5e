#!/usr/bin/env bash
# The nftables sets backend with real sudo and real nft, in two network
# namespaces of this test's own joined by a veth pair: the table and its
# chains, block / probe / unblock, what a blocked and an unblocked address
# actually get on the wire, the kernel ending a block after the driver (the
# daemon's code) has exited, and the exact lines when nft or sudo fail. The
# machine's own ruleset is only read, to check that it stayed as it was.
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib/check.sh"

src=${TW_SOURCE_DIR:?}
bin=${TW_BIN_DIR:?}
drv=$bin/enforce_nft_driver
tw_require_root
tw_require_tools ip nft sudo socat timeout
# shellcheck source=../../scripts/lib/netns.sh
source "$src/scripts/lib/netns.sh"

host_before=$(nft list ruleset 2>&1)
trap tw_world_down EXIT
tw_world_up "n$$" || { fail "network namespaces set up"; tw_finish; }

def() { tw_in_def "$@"; }
elements() {  # elements SET: the addresses in one of the daemon's sets
  def nft list set ip ternwatch "$1" 2>/dev/null |
    grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' | sort | tr '\n' ' '
}
# reply ADDR PORT: what a TCP connection from ADDR to the defender gets:
# the banner's byte count, "refused" or "timeout".
reply() {
  local out
  out=$(tw_in_att timeout 4 socat -u "TCP:$TW_DEF_ADDR:$2,bind=$1,connect-timeout=2" STDOUT 2>&1 >"$scratch/reply")
  if [[ $out == *refused* ]]; then echo refused
  elif [[ -s $scratch/reply ]]; then wc -c <"$scratch/reply"
  else echo timeout; fi
}

scratch=$(mktemp -d /tmp/tw-nft.XXXXXX)
trap 'tw_world_down; rm -rf "$scratch"' EXIT
A=198.51.100.7
B=198.51.100.8
C=198.51.100.9
OTHER=198.51.100.70
for a in $A $B $C $OTHER; do tw_world_add_attacker_addr "$a"; done
tw_spawn bell_pid "$TW_NS_DEF" "$scratch" "$scratch/bell.out" "$scratch/bell.err" "$bin/ternbell"
for _ in $(seq 1 50); do def ss -Hltn 'sport = :9999' | grep -q . && break; sleep 0.1; done

echo "-- the table"
check_eq "declare" "" "$(def "$drv" declare)"
check_eq "declare again" "" "$(def "$drv" declare)"
check_eq "chains, once each" "type filter hook input priority filter - 10; policy accept;
ip saddr @dropped drop
type nat hook prerouting priority dstnat - 10; policy accept;
ip saddr @redirected tcp dport 1-65535 redirect to :9999" \
  "$(def nft list table ip ternwatch | sed -nE 's/^\t\t(type (filter|nat) .*|ip saddr .*)$/\1/p')"
check_eq "no block yet" "$(tw_banner_bytes | wc -c) refused" "$(reply $OTHER 9999) $(reply $OTHER 80)"

echo "-- block, probe, unblock"
check_eq "probe before block" "not blocked" "$(def "$drv" probe $A)"
check_eq "block log" "Redirecting IP: $A to port 9999 BANNER
Blocking IP: $A" "$(def "$drv" block $A)"
check_eq "in both sets" "$A |$A " "$(elements dropped)|$(elements redirected)"
check_eq "probe after block" "blocked" "$(def "$drv" probe $A)"
check_eq "the probe changes nothing" "$A " "$(elements dropped)"
check_eq "longer address not matched" "not blocked" "$(def "$drv" probe $OTHER)"
check_eq "second block" "IP $A is already blocked" "$(def "$drv" block $A)"
check_eq "blocked address gets nothing, any port" "timeout timeout" "$(reply $A 80) $(reply $A 9999)"
check_eq "other address untouched" "refused" "$(reply $OTHER 80)"
check_eq "re-declaring keeps the elements" "|$A |$A " "$(def "$drv" declare)|$(elements dropped)|$(elements redirected)"
check_eq "unblock log" "Unblocking IP: $A" "$(def "$drv" unblock $A)"
check_eq "drop element gone, redirect stays" "|$A " "$(elements dropped)|$(elements redirected)"
check_eq "probe after unblock" "not blocked" "$(def "$drv" probe $A)"
check_eq "unblocked address: every port reaches the banner" "89 89" "$(reply $A 80) $(reply $A 31337)"
check_eq "unblock of a missing element" "Unblocking IP: $A
Error unblocking IP $A: exit status 1" "$(def "$drv" unblock $A)"

echo "-- the kernel ends a block on its own"
# Six seconds: the probe and the reply's two SYNs, a second apart, fall well
# inside them even on a loaded machine.
check_eq "short block" "Blocking IP: $B" "$(def "$drv" block $B 6 | tail -n 1)"
check_eq "driver gone, block holds" "blocked timeout" "$(def "$drv" probe $B) $(reply $B 80)"
for ((i = 0; i < 200; i++)); do  # at most 20 s and 200 probes
  [[ $(def "$drv" probe $B) == "not blocked" ]] && break
  sleep 0.1
done
check_eq "after the element's timeout" "not blocked 89" "$(def "$drv" probe $B) $(reply $B 80)"
check_eq "redirect element stays" "$A $B " "$(elements redirected)"

echo "-- failures"
nf='exec: "sudo": executable file not found in $PATH'
check_eq "sudo missing" "Redirecting IP: $C to port 9999 BANNER
Error redirecting IP $C to banner service: $nf
Blocking IP: $C
Error blocking IP $C: $nf" "$(def env PATH=/nonexistent "$drv" block $C)"
def nft delete table ip ternwatch
check_eq "nft failing (no table)" "Redirecting IP: $C to port 9999 BANNER
Error redirecting IP $C to banner service: exit status 1
Blocking IP: $C
Error blocking IP $C: exit status 1
Unblocking IP: $C
Error unblocking IP $C: exit status 1" "$(def "$drv" block $C; def "$drv" unblock $C)"
def nft add table ip ternwatch \; add set ip ternwatch dropped '{ type ipv4_addr; }'
check_eq "declare over a foreign set of the same name" "exit status 1" "$(def "$drv" declare)"

check_eq "host ruleset unchanged" "$host_before" "$(nft list ruleset 2>&1)"
tw_finish
