#!/usr/bin/env bash
# Repeat offenders and network blocks end to end: three Ternwatch daemons
# joined as a fleet through a redis-server (hosts 1 and 2 with the nftables
# sets, host 3 with iptables rules), all with repeatOffenders and
# networkBlocks, and a scanner namespace, on one bridge. Checks: a scanner
# blocked, unblocked and back is blocked for twice as long (the log and the
# kernel's element timeout); a scanner blocked on host 1 and coming back on
# host 2 is blocked there for twice as long; eight sources of one /24 (each
# an address on the scanner's link) lead to one network block: an interval
# element on a sets host, a CIDR rule on the iptables host; eight sources of
# the hosts' own /24 never do.
#
# Runs as root; exits 77 (skipped) otherwise. TW_E2E_KEEP=1 keeps the
# scratch directory.
source "$(dirname "$0")/../../scripts/lib/netns_test.sh"
source "$src/scripts/lib/nft_elements.sh"

tw_require_tools ip nft iptables sudo hping3 redis-server redis-cli timeout python3 promtool
[[ -x $bin/Ternwatch ]] || { fail "$bin/Ternwatch is built"; tw_finish; }

# shellcheck source=../../scripts/lib/fleet_world.sh
source "$src/scripts/lib/fleet_world.sh"
# shellcheck source=../../scripts/lib/fleet_checks.sh
source "$src/scripts/lib/fleet_checks.sh"

REDIS=$FW_REDIS_ADDR
BACK=198.51.100.30     # blocked on host 1, unblocked, back on host 1
MOVER=198.51.100.31    # blocked on host 1, unblocked, back on host 2
NET1=240.1.2           # eight sources scan host 1 (sets)
NET3=240.1.3           # eight sources scan host 3 (iptables)
OWN=198.51.100         # eight sources of the hosts' own /24 scan host 3
PROBE=(198.51.100.41 198.51.100.42 198.51.100.43)
MAX_ATTEMPTS=4
SPREAD=8  # generous: CI may run this on two cores
# A drop element outlives its block by one tick (5 s) and a margin (10 s),
# so that the sweep, not the kernel, ends it.
SLACK=15

fleet_checks_scratch tw-repeat
fleet_world_up "r$$" 3 || { fail "namespaces and bridge set up"; tw_finish; }
for a in $BACK $MOVER "${PROBE[@]}"; do
  fleet_world_add_attacker_addr "$a" || { fail "scanner addresses"; tw_finish; }
done
for i in $(seq 1 8); do
  for a in "$NET1.$i" "$NET3.$i" "$OWN.$((50 + i))"; do
    fleet_world_add_attacker_addr "$a" || { fail "scanner addresses"; tw_finish; }
  done
done
fleet_checks_names
BACKEND=(nftables nftables iptables)

start_redis || { fail "redis-server starts on $REDIS:6379"; tw_finish; }

for h in 0 1 2; do
  d=$(dir_of "$h")
  mkdir -p "$d"
  # The hosts' own addresses are whitelisted, as run-host writes them: a
  # reconnect to Redis is an outgoing SYN that would otherwise count.
  cat >"$d/config.yaml" <<EOF
blockDuration: 60s
maxScanAttempts: $MAX_ATTEMPTS
device: "${DEV_H[h]}"
firewall: ${BACKEND[h]}
controlSocket: $d/control.sock
maxActiveBlocks: 100
whitelistedIPs: ["${ADDR_H[0]}", "${ADDR_H[1]}", "${ADDR_H[2]}"]
logging:
  filePath: $d/tw.log
repeatOffenders:
  factor: 2
  maxBlockDuration: 1h
  forgetAfter: 1h
networkBlocks:
  after: 8
  within: 10m
fleet:
  redis: "$REDIS:6379"
  name: h$((h + 1))
EOF
  tw_spawn "tw_pid$h" "${NS_H[h]}" "$d" "$d/stdout" "$d/stderr" "$bin/Ternwatch"
done
tw_pids=("$tw_pid0" "$tw_pid1" "$tw_pid2")

connected() { logged "$(log_of "$1")" "^Connected to redis at $(re_ip "$REDIS"):6379 as fleet host h$(($1 + 1))$"; }
started=1
for h in 0 1 2; do
  tw_wait_for 10 logged "$(log_of "$h")" "^Running\.\.\. Press Ctrl\+C to stop$" && ready "$h" &&
    tw_wait_for 10 connected "$h" || started=0
done
if ((started)); then
  pass "three daemons run, capture and joined the fleet"
else
  fail "three daemons run, capture and joined the fleet"
  for h in 0 1 2; do tail -n 5 "$(log_of "$h")" "$(dir_of "$h")/stderr" 2>/dev/null | sed 's/^/      | /'; done
  tw_finish
fi

# syns FROM TO COUNT: COUNT SYNs to successive ports.
syns() { in_att timeout 20 hping3 -q -S -a "$1" -p ++2000 -i u20000 -c "$3" "$2" >/dev/null 2>&1; }
scan() { syns "$1" "${ADDR_H[$2]}" $((MAX_ATTEMPTS + 1)); }
# timeout_of H ADDR: the kernel's timeout of ADDR's drop element on host H.
timeout_of() { tw_drop_timeout "${NS_H[$1]}" "$2"; }
blocked_for() { logged "$(log_of "$1")" "^IP $(re_ip "$2") exceeded scan limit \(4 attempts\), blocking for $3 minutes$"; }
repeat_line() { logged "$(log_of "$1")" "^IP $(re_ip "$2") was blocked $3 times before: blocking for $4$"; }
lifted() { logged "$(log_of "$1")" "^Unblocking IP: $(re_ip "$2")$"; }

echo "-- a scanner blocked, unblocked and back"
scan "$BACK" 0
check "host 1 blocks $BACK for 1 minute" tw_wait_for "$SPREAD" blocked_for 0 "$BACK" 1
t1=$(timeout_of 0 "$BACK")
check "... its drop element's timeout is about 60 s (found $t1, with $SLACK s of slack)" tw_near $((60 + SLACK)) "$t1" 5
ctl 0 --unblock "$BACK" >/dev/null
check "the operator's unblock lifts it" tw_wait_for "$SPREAD" eval '[[ $(timeout_of 0 "$BACK") == absent ]]'
scan "$BACK" 0
check "back, it is blocked for 2 minutes" tw_wait_for "$SPREAD" blocked_for 0 "$BACK" 2
check "... in a line naming the repeat" repeat_line 0 "$BACK" 1 2m
t2=$(timeout_of 0 "$BACK")
check "... and its drop element's timeout is about 120 s (found $t2, with $SLACK s of slack)" tw_near $((120 + SLACK)) "$t2" 5
check "--status shows it blocked once before" eval \
  'ctl 0 --status | grep -E "^$(re_ip "$BACK") .* detected +1 +no$" >/dev/null'
check "--json too" eval 'ctl 0 --status --json | grep -F "\"address\":\"$BACK\"" | grep -F "\"timesBefore\":1,\"network\":false" >/dev/null'

echo "-- a scanner blocked on host 1, back on host 2"
scan "$MOVER" 0
check "host 1 blocks $MOVER" tw_wait_for "$SPREAD" blocked_for 0 "$MOVER" 1
check "... host 2 applies the shared block" tw_wait_for "$SPREAD" eval '[[ $(timeout_of 1 "$MOVER") != absent ]]'
ctl 0 --unblock "$MOVER" >/dev/null
check "host 1's operator unblocks it everywhere" tw_wait_for "$SPREAD" lifted 1 "$MOVER"
scan "$MOVER" 1
check "back on host 2, it is blocked there for 2 minutes" tw_wait_for "$SPREAD" blocked_for 1 "$MOVER" 2
t3=$(timeout_of 1 "$MOVER")
check "... host 2's drop element's timeout is about 120 s (found $t3, with $SLACK s of slack)" tw_near $((120 + SLACK)) "$t3" 5
check "the history is in Redis, with its expiry" eval \
  '(( $(ip netns exec "$NS_R" redis-cli -h "$REDIS" PTTL "ternwatch:repeat:$MOVER") > 3600000 ))'

echo "-- eight sources of one /24"
for i in $(seq 1 8); do scan "$NET1.$i" 0; done
check "host 1 blocks $NET1.0/24 after its eighth source" tw_wait_for "$SPREAD" logged "$(log_of 0)" \
  "^Network $(re_ip "$NET1.0")/24 had 8 of its sources blocked within 10m, blocking it for 1 minutes$"
nets() { ip netns exec "${NS_H[0]}" nft list set ip ternwatch dropped_nets 2>/dev/null; }
check "... one interval element in dropped_nets" eval '(( $(nets | grep -oE "[0-9.]+/24" | grep -cxF "$NET1.0/24") == 1 ))'
check "... and the dropped set holds no network" eval \
  '! ip netns exec "${NS_H[0]}" nft list set ip ternwatch dropped | grep -qF /24'
check "--status marks it a network" eval 'ctl 0 --status | grep -E "^$(re_ip "$NET1.0")/24 .* yes$" >/dev/null'
ctl 0 --metrics >"$scratch/metrics.0" 2>&1
check "--metrics: promtool accepts it, with the network block and the history's units" eval \
  'promtool check metrics <"$scratch/metrics.0" >/dev/null 2>&1 &&
   grep -qx "ternwatch_active_network_blocks 1" "$scratch/metrics.0" &&
   grep -qxE "ternwatch_repeat_history_units [1-9][0-9]*" "$scratch/metrics.0" &&
   grep -qx "ternwatch_repeat_history_refusals_total 0" "$scratch/metrics.0"'

for i in $(seq 1 8); do scan "$NET3.$i" 2; done
check "host 3 blocks $NET3.0/24 after its eighth source" tw_wait_for "$SPREAD" logged "$(log_of 2)" \
  "^Network $(re_ip "$NET3.0")/24 had 8 of its sources blocked within 10m, blocking it for 1 minutes$"
check "... with one CIDR rule" eval \
  '(( $(ip netns exec "${NS_H[2]}" iptables -S INPUT | grep -cxF -- "-A INPUT -s $NET3.0/24 -j DROP") == 1 ))'
check "hosts 1 and 2 applied no network of host 3's (networks are not shared)" eval \
  '! logged "$(log_of 1)" "^Network $(re_ip "$NET3.0")" && ! nets | grep -qF "$NET3.0"'
ctl 2 --unblock "$NET3.0/24" >/dev/null
check "--unblock $NET3.0/24 lifts the rule" tw_wait_for "$SPREAD" eval \
  '! ip netns exec "${NS_H[2]}" iptables -S INPUT | grep -qF -- "-s $NET3.0/24"'

for i in $(seq 1 8); do scan "$OWN.$((50 + i))" 2; done
check "host 3 blocks the eight sources of its own /24" tw_wait_for "$SPREAD" eval \
  '(( $(count_messages "$(log_of 2)" "^Blocking IP: $(re_ip "$OWN").5[1-8]$") == 8 ))'
check "... and never the network, which holds its own address" eval \
  '! logged "$(log_of 2)" "^Network $(re_ip "$OWN.0")/24"'

echo "-- shutdown"
check "SIGINT stops every host with status 0 and \"Stopping...\" last" stop_hosts 0 1 2

tw_finish
