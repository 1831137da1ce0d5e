#!/usr/bin/env bash
# The IPv6 backends against the real kernel, in two network namespaces of
# this test's own joined by a veth pair: the table ip6 ternwatch and its
# interval elements (a /64 and a /128) written in process, read back by nft
# and by the backend's own dump, looked up, replaced, deleted and timed out;
# the ip6tables rules through real sudo; and what a source inside a blocked
# /64 gets on the wire: nothing while dropped, the banner once only the
# redirect is left. The machine's own ruleset is only read, to check that it
# stayed as it was.
source "$(dirname "$0")/../../scripts/lib/netns_test.sh"

drv=$bin/enforce_v6_driver
tw_require_tools ip nft ip6tables sudo socat timeout

host_before=$(nft list ruleset 2>&1)
scratch=$(mktemp -d /tmp/tw-v6fw.XXXXXX)
trap 'tw_world_down; rm -rf "$scratch"' EXIT
tw_world_up "v$$" || { fail "network namespaces set up"; tw_finish; }

DEF6=2001:db8:ff::1
ATT6=2001:db8:ff::2
P64=2001:db8:1:2::/64
IN64=2001:db8:1:2::7     # a source inside the /64
P128=2001:db8:1:3::9     # a source blocked as itself
OTHER=2001:db8:1:4::1    # a source nothing blocks
# nodad: the addresses are usable at once, with no duplicate detection to wait out.
ip -n "$TW_NS_DEF" addr add "$DEF6/64" dev "$TW_VETH_DEF" nodad
ip -n "$TW_NS_ATT" addr add "$ATT6/64" dev "$TW_VETH_ATT" nodad
for a in $IN64 $P128 $OTHER; do ip -n "$TW_NS_ATT" addr add "$a/128" dev "$TW_VETH_ATT" nodad; done
ip -n "$TW_NS_DEF" -6 route add 2001:db8:1::/48 via "$ATT6"

def() { tw_in_def "$@"; }
# reply SRC PORT: what a TCP connection from SRC to the defender gets: the
# banner's byte count, "refused" or "timeout".
reply() {
  local out
  : >"$scratch/reply"
  out=$(tw_in_att timeout 4 socat -u "TCP6:[$DEF6]:$2,bind=[$1],connect-timeout=2" STDOUT 2>&1 >"$scratch/reply")
  if [[ $out == *refused* ]]; then echo refused
  elif [[ -s $scratch/reply ]]; then wc -c <"$scratch/reply"
  else echo timeout; fi
}
# elements SET: the set's elements as nft lists them, one per line.
elements() {
  def nft list set ip6 ternwatch "$1" 2>/dev/null | tr -d '\n\t' | sed -nE 's/.*elements = \{ (.*) \}.*/\1/p' |
    sed -E 's/ expires [^,]*//g; s/, */\n/g'
}

tw_spawn bell_pid "$TW_NS_DEF" "$scratch" "$scratch/bell.out" "$scratch/bell.err" "$bin/ternbell"
for _ in $(seq 1 50); do def ss -Hltn 'sport = :9999' | grep -q . && break; sleep 0.1; done
banner=$(tw_banner_bytes | wc -c)
check_eq "before any block" "refused $banner" "$(reply $IN64 80) $(reply $IN64 9999)"

echo "-- the sets backend: the table"
check_eq "declare, twice" "ok ok" "$(def "$drv" nft declare) $(def "$drv" nft declare)"
check_eq "sets and chains" "type ipv6_addr
flags interval,timeout
type ipv6_addr
flags interval,timeout
type filter hook input priority filter - 10; policy accept;
ip6 saddr @dropped drop
type nat hook prerouting priority dstnat - 10; policy accept;
ip6 saddr @redirected tcp dport 1-65535 redirect to :9999" \
  "$(def nft list table ip6 ternwatch | sed -nE 's/^\t\t(type .*|flags .*|ip6 saddr .*)$/\1/p')"
check_eq "no IPv4 table made" "table ip6 ternwatch" "$(def nft list tables)"

echo "-- a /64 and a /128 with timeouts"
check_eq "adds" "ok ok ok" \
  "$(def "$drv" nft add dropped $P64 60) $(def "$drv" nft add redirected $P64) $(def "$drv" nft add dropped $P128/128 40)"
check_eq "an add of what is there is no error" "ok" "$(def "$drv" nft add dropped $P64 60)"
check_eq "as nft lists them" "$P64 timeout 1m
$P128 timeout 40s" "$(elements dropped | LC_ALL=C sort)"
check_eq "redirect element, no timeout" "$P64" "$(elements redirected)"
check_eq "as the dump reads them" "$P64
$P128/128" "$(def "$drv" nft list)"
check_eq "look-ups" "dropped dropped dropped not dropped not dropped not dropped" \
  "$(for p in $P64 $IN64/128 $P128/128 2001:db8:1::/48 2001:db8:1:3::/64 $OTHER/128; do def "$drv" nft probe "$p"; done | tr '\n' ' ' | sed 's/ $//')"
check_eq "an overlapping element is refused" "add element: file exists" "$(def "$drv" nft add dropped 2001:db8:1:2::8/128 60)"
check_eq "dropped on the wire: inside the /64, the /128, not another" "timeout timeout refused" \
  "$(reply $IN64 80) $(reply $P128 80) $(reply $OTHER 80)"

echo "-- replace, delete, time out"
check_eq "replace with a new timeout" "ok|$P64 timeout 5m" "$(def "$drv" nft replace $P64 300)|$(elements dropped | grep -F "$P64")"
check_eq "replace with a shorter one" "ok|$P64 timeout 2m" "$(def "$drv" nft replace $P64 120)|$(elements dropped | grep -F "$P64")"
check_eq "replacing what is not there adds it" "ok|2001:db8:1:5::/64 timeout 1m" \
  "$(def "$drv" nft replace 2001:db8:1:5::/64 60)|$(elements dropped | grep -F 2001:db8:1:5::)"
check_eq "delete" "ok|$P128 timeout 40s
2001:db8:1:5::/64 timeout 1m" "$(def "$drv" nft delete $P64)|$(elements dropped | LC_ALL=C sort)"
check_eq "delete again" "delete element: no such file or directory" "$(def "$drv" nft delete $P64)"
check_eq "only the redirect left: every port reaches the banner" "$banner $banner" "$(reply $IN64 80) $(reply $IN64 31337)"
check_eq "a 1 s element" "ok dropped" "$(def "$drv" nft add dropped 2001:db8:1:6::/64 1) $(def "$drv" nft probe 2001:db8:1:6::/64)"
for ((i = 0; i < 200; i++)); do  # at most 20 s
  [[ $(def "$drv" nft probe 2001:db8:1:6::/64) == "not dropped" ]] && break
  sleep 0.1
done
check_eq "the kernel ends it" "not dropped|" "$(def "$drv" nft probe 2001:db8:1:6::/64)|$(def "$drv" nft list | grep -F 2001:db8:1:6:: || true)"

check_eq "a block step's two adds in one handover" "redirect ok
ok|2001:db8:1:7::/64 timeout 1m10s|2001:db8:1:7::/64" \
  "$(def "$drv" nft block 2001:db8:1:7::/64 60)|$(elements dropped | grep -F 2001:db8:1:7::)|$(elements redirected | grep -F 2001:db8:1:7::)"

echo "-- the table gone"
def nft delete table ip6 ternwatch
check_eq "look-up and dump without the table" "not dropped|" "$(def "$drv" nft probe $P64)|$(def "$drv" nft list)"
check_eq "the tick declares it again" "Firewall: nftables table ip6 ternwatch was missing; declared it again|" \
  "$(def "$drv" nft tick)|$(def "$drv" nft tick)"
def nft delete table ip6 ternwatch

echo "-- ip6tables"
check_eq "probe before block" "not blocked" "$(def "$drv" ipt probe $P64)"
check_eq "block the /64 and the /128" "ok ok" "$(def "$drv" ipt block $P64) $(def "$drv" ipt block $P128/128)"
check_eq "drop rules" "-A INPUT -s $P64 -j DROP
-A INPUT -s $P128/128 -j DROP" "$(def ip6tables -S INPUT | grep -- '^-A' || true)"
check_eq "redirect rules" "-A PREROUTING -s $P64 -p tcp -m tcp --dport 1:65535 -j REDIRECT --to-ports 9999
-A PREROUTING -s $P128/128 -p tcp -m tcp --dport 1:65535 -j REDIRECT --to-ports 9999" \
  "$(def ip6tables -t nat -S PREROUTING | grep -- '^-A' || true)"
check_eq "the probe finds both, nothing else" "blocked blocked not blocked" \
  "$(def "$drv" ipt probe $P64) $(def "$drv" ipt probe $P128/128) $(def "$drv" ipt probe 2001:db8:1:3::/64)"
check_eq "listed" "$P64
$P128/128" "$(def "$drv" ipt list)"
check_eq "dropped on the wire" "timeout timeout refused" "$(reply $IN64 80) $(reply $P128 80) $(reply $OTHER 80)"
check_eq "unblock both" "ok ok" "$(def "$drv" ipt unblock $P64) $(def "$drv" ipt unblock $P128/128)"
check_eq "drop rules gone, redirects stay" "|2" \
  "$(def ip6tables -S INPUT | grep -- '^-A' || true)|$(def ip6tables -t nat -S PREROUTING | grep -c -- '^-A')"
check_eq "probe after unblock" "not blocked" "$(def "$drv" ipt probe $P64)"
check_eq "redirected to the banner" "$banner $banner" "$(reply $IN64 80) $(reply $P128 22)"
check_eq "unblock of a missing rule" "exit status 1" "$(def "$drv" ipt unblock $P64)"

check_eq "host ruleset unchanged" "$host_before" "$(nft list ruleset 2>&1)"
tw_finish
