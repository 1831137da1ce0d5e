#!/usr/bin/env bash
# The nftables sets backend talking to the kernel in process, in two network
# namespaces of this test's own joined by a veth pair: the table and its
# chains, block / probe / unblock, elements already there or already gone,
# what a blocked and an unblocked address actually get on the wire, the
# kernel ending a block after the driver (the daemon's code) has exited, the
# table deleted under a running backend and declared again on its tick, and
# the exact lines when the kernel refuses. nft is run only to read and to
# change the table behind the driver's back. The machine's own ruleset is
# only read, to check that it stayed as it was.
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib/check.sh"

src=${TW_SOURCE_DIR:?}
bin=${TW_BIN_DIR:?}
drv=$bin/enforce_nft_driver
tw_require_root
tw_require_tools ip nft socat timeout python3
# shellcheck source=../../scripts/lib/netns.sh
source "$src/scripts/lib/netns.sh"
# shellcheck source=../../scripts/lib/nft_elements.sh
source "$src/scripts/lib/nft_elements.sh"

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
D=198.51.100.10
E=198.51.100.11
OTHER=198.51.100.70
for a in $A $B $C $D $E $OTHER; do tw_world_add_attacker_addr "$a"; done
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
check_eq "the drop set listed in process" "$A" "$(def "$drv" list)"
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
Error unblocking IP $A: delete element: no such file or directory" "$(def "$drv" unblock $A)"
check_eq "block again: the redirect element already there is no error" "Redirecting IP: $A to port 9999 BANNER
Blocking IP: $A" "$(def "$drv" block $A)"
check_eq "drop element already there is no error" "ok" "$(def "$drv" drop $A)"
check_eq "each element once" "$A |$A " "$(elements dropped)|$(elements redirected)"
check_eq "unblock after the repeated drop" "Unblocking IP: $A|not blocked" "$(def "$drv" unblock $A)|$(def "$drv" probe $A)"

echo "-- each element's timeout follows its own block"
# The driver's tick is 0, so an element lives its block plus the 10 s margin.
# (Whether an add of an element already there changes its timeout depends on
# the kernel: older ones keep the old one, so a renewal replaces the element.)
check_eq "a block of an hour" "Blocking IP: $A|3610" "$(def "$drv" block $A 3600 | tail -n 1)|$(tw_drop_timeout "$TW_NS_DEF" $A)"
check_eq "renewed to two hours: replaced" "|7210" "$(def "$drv" renew $A 7200)|$(tw_drop_timeout "$TW_NS_DEF" $A)"
check_eq "renewed to less: replaced too" "|70" "$(def "$drv" renew $A 60)|$(tw_drop_timeout "$TW_NS_DEF" $A)"
check_eq "a renewal of an element gone meanwhile puts it back" "|absent|190" \
  "$(def "$drv" unblock $A >/dev/null)|$(tw_drop_timeout "$TW_NS_DEF" $A)$(def "$drv" renew $A 180)|$(tw_drop_timeout "$TW_NS_DEF" $A)"
check_eq "the longest block the daemon can make" "|$((99999 * 3600 + 10))" \
  "$(def "$drv" renew $A $((99999 * 3600)))|$(tw_drop_timeout "$TW_NS_DEF" $A)"
check_eq "unblocked" "Unblocking IP: $A" "$(def "$drv" unblock $A)"

echo "-- the kernel ends a block on its own"
# A block of 0 s lives the 10 s margin: the probe and the reply's two SYNs,
# a second apart, fall well inside them even on a loaded machine.
check_eq "short block" "Blocking IP: $B|10" "$(def "$drv" block $B 0 | tail -n 1)|$(tw_drop_timeout "$TW_NS_DEF" $B)"
check_eq "driver gone, block holds" "blocked timeout" "$(def "$drv" probe $B) $(reply $B 80)"
for ((i = 0; i < 200; i++)); do  # at most 20 s and 200 probes
  [[ $(def "$drv" probe $B) == "not blocked" ]] && break
  sleep 0.1
done
check_eq "after the element's timeout" "not blocked 89" "$(def "$drv" probe $B) $(reply $B 80)"
check_eq "redirect element stays" "$A $B " "$(elements redirected)"

echo "-- no process per request"
check_eq "no sudo on PATH makes no difference" "Redirecting IP: $C to port 9999 BANNER
Blocking IP: $C
blocked" "$(def env PATH=/nonexistent "$drv" block $C; def env PATH=/nonexistent "$drv" probe $C)"
check_eq "unblock without PATH" "Unblocking IP: $C" "$(def env PATH=/nonexistent "$drv" unblock $C)"

echo "-- two threads on one socket"
# A listing larger than one netlink reply comes in several parts.
{
  printf 'add element ip ternwatch dropped { '
  for i in $(seq 0 2999); do printf '10.9.%d.%d, ' $((i / 250)) $((i % 250 + 1)); done
  printf '10.9.99.99 }\n'
} >"$scratch/many.nft"
def nft -f "$scratch/many.nft"
check_eq "a listing of 3,001 added elements, in parts" "$(def nft list set ip ternwatch dropped | grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' | sort)" \
  "$(def "$drv" list | sort)"
check_eq "its count" "3001" "$(def "$drv" list | grep -c '^10\.9\.')"
sed 's/^add /delete /' "$scratch/many.nft" >"$scratch/few.nft"
def nft -f "$scratch/few.nft"
check_eq "changes and look-ups at once get their own answers" "ok" "$(def "$drv" race 2000)"
def nft delete element ip ternwatch dropped '{ 198.51.100.200 }'

echo "-- the table deleted under a running backend"
# One driver process holds one backend object and its socket, as the daemon
# does; say CMD sends it one command and prints that command's output.
coproc SESSION { def "$drv" session; }
say() {
  local line out=
  echo "$1" >&"${SESSION[1]}"
  while IFS= read -r -t 10 line <&"${SESSION[0]}" && [[ $line != . ]]; do out+=${out:+$'\n'}$line; done
  printf '%s' "$out"
}
check_eq "block in the session" "Redirecting IP: $D to port 9999 BANNER
Blocking IP: $D" "$(say "block $D")"
check_eq "tick with the table there says nothing" "" "$(say tick)"
def nft delete table ip ternwatch
nf="no such file or directory"
check_eq "block and unblock without the table" "Redirecting IP: $E to port 9999 BANNER
Error redirecting IP $E to banner service: add element: $nf
Blocking IP: $E
Error blocking IP $E: add element: $nf
Unblocking IP: $D
Error unblocking IP $D: delete element: $nf" "$(say "block $E"; echo; say "unblock $D")"
check_eq "the tick declares it again, once" "Firewall: nftables table ip ternwatch was missing; declared it again|" \
  "$(say tick)|$(say tick)"
check_eq "chains back" "ip saddr @dropped drop
ip saddr @redirected tcp dport 1-65535 redirect to :9999" \
  "$(def nft list table ip ternwatch | sed -nE 's/^\t\t(ip saddr .*)$/\1/p')"
check_eq "blocks work again" "Redirecting IP: $E to port 9999 BANNER
Blocking IP: $E
blocked" "$(say "block $E"; echo; say "probe $E")"
check_eq "the new table holds the new block only" "$E |$E " "$(elements dropped)|$(elements redirected)"
exec {SESSION[1]}>&-
wait "$SESSION_PID"

echo "-- failures"
def nft delete table ip ternwatch
check_eq "no table: probe, block and unblock" "not blocked
Redirecting IP: $C to port 9999 BANNER
Error redirecting IP $C to banner service: add element: $nf
Blocking IP: $C
Error blocking IP $C: add element: $nf
Unblocking IP: $C
Error unblocking IP $C: delete element: $nf" "$(def "$drv" probe $C; def "$drv" block $C; def "$drv" unblock $C)"
def nft add table ip ternwatch \; add set ip ternwatch dropped '{ type ipv4_addr; }'
check_eq "declare over a foreign set of the same name" "Could not process rule: File exists" "$(def "$drv" declare)"
check_eq "block into the foreign set (no timeouts)" "Redirecting IP: $C to port 9999 BANNER
Error redirecting IP $C to banner service: add element: $nf
Blocking IP: $C
Error blocking IP $C: add element: invalid argument" "$(def "$drv" block $C)"

check_eq "host ruleset unchanged" "$host_before" "$(nft list ruleset 2>&1)"
tw_finish
