#!/usr/bin/env bash
# Whitelisted networks end to end: two Ternwatch daemons (host 1 with the
# iptables rules, host 2 with the nftables sets), a redis-server joining them
# as a fleet, and a scanner, each in a network namespace of this test's own
# on one bridge. Checks: an nmap scan from inside a whitelisted network
# leaves no line and no rule, and its SYNs stay in the kernel (host 1's
# captured-packet count does not move, while three SYNs from outside move it
# by three); a scan from outside is blocked; an operator's --block inside the
# network is refused naming it; host 2, which whitelists a network host 1
# does not, never applies host 1's shared block inside it, nor a forged one;
# a reload's networks take over, in the kernel filter too.
#
# Runs as root; exits 77 (skipped) otherwise. TW_E2E_KEEP=1 keeps the
# scratch directory.
source "$(dirname "$0")/../../scripts/lib/netns_test.sh"

tw_require_tools ip nft iptables sudo nmap hping3 redis-server redis-cli timeout
[[ -x $bin/Ternwatch ]] || { fail "$bin/Ternwatch is built"; tw_finish; }

# shellcheck source=../../scripts/lib/fleet_world.sh
source "$src/scripts/lib/fleet_world.sh"

REDIS=$FW_REDIS_ADDR
OUTSIDE=$FW_ATT_ADDR   # in no network
NET1=198.51.100.32/28  # whitelisted on both hosts
INSIDE=198.51.100.40   # scans from inside NET1
EDGE=198.51.100.47     # NET1's last address
NET2=198.51.100.48/28  # whitelisted on host 2 only
SHARED=198.51.100.50   # blocked by host 1, shared, refused by host 2
NET3=198.51.100.64/28  # whitelisted on host 1 by the reload
LATE=198.51.100.70
PROBE=(198.51.100.81 198.51.100.82)
# Three SYNs each, under the limit, before and after each check of the count.
COUNTED=(198.51.100.83 198.51.100.84 198.51.100.85 198.51.100.86)
MAX_ATTEMPTS=4
SPREAD=5  # generous: CI may run this on two cores

# shellcheck source=../../scripts/lib/fleet_checks.sh
source "$src/scripts/lib/fleet_checks.sh"
fleet_checks_scratch tw-wlnet
mentions() { grep -qF -- "$2" <<<"$(messages "$1")"; }

fleet_world_up "w$$" 2 || { fail "namespaces and bridge set up"; tw_finish; }
for a in $INSIDE $EDGE $SHARED $LATE "${PROBE[@]}" "${COUNTED[@]}"; do
  fleet_world_add_attacker_addr "$a" || { fail "scanner addresses"; tw_finish; }
done
fleet_checks_names

# Host 1's rules (iptables) and host 2's drop set (nftables) for an address.
h1_rules() { ip netns exec "${NS_H[0]}" iptables -S INPUT; ip netns exec "${NS_H[0]}" iptables -t nat -S PREROUTING; }
h1_has_rule() { grep -qE -- "-s $(re_ip "$1")/32 " <<<"$(h1_rules)"; }
h2_dropped() {
  grep -qxF "$1" <<<"$(ip netns exec "${NS_H[1]}" nft list set ip ternwatch dropped 2>/dev/null |
    grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+')"
}
captured() { ctl 0 --metrics | awk '$1 == "ternwatch_captured_packets_total" { print $2 }'; }

# --- Redis and the daemons ----------------------------------------------------

start_redis || { fail "redis-server starts on $REDIS:6379"; tw_finish; }

# config H FIREWALL NETWORKS...: host H's configuration.
config() {
  local h=$1 fw=$2 n
  shift 2
  {
    printf 'blockDuration: 60s\nmaxScanAttempts: %d\ndevice: "%s"\nfirewall: %s\n' "$MAX_ATTEMPTS" "${DEV_H[h]}" "$fw"
    printf 'controlSocket: %s/control.sock\nlogging:\n  filePath: %s\n' "$(dir_of "$h")" "$(log_of "$h")"
    # The hosts' own addresses, as run-host writes them: a reconnect to Redis
    # is an outgoing SYN that would otherwise count, and be captured.
    printf 'whitelistedIPs: ["%s", "%s"]\nwhitelistedNetworks:\n' "${ADDR_H[0]}" "${ADDR_H[1]}"
    for n in "$@"; do printf '  - %s\n' "$n"; done
    printf 'fleet:\n  redis: "%s:6379"\n  name: h%d\n' "$REDIS" "$((h + 1))"
  } >"$(dir_of "$h")/config.yaml"
}
mkdir -p "$(dir_of 0)" "$(dir_of 1)"
config 0 iptables "$NET1"
config 1 nftables "$NET1" "$NET2"
for h in 0 1; do
  tw_spawn "tw_pid$h" "${NS_H[h]}" "$(dir_of "$h")" "$(dir_of "$h")/stdout" "$(dir_of "$h")/stderr" "$bin/Ternwatch"
done
tw_pids=("$tw_pid0" "$tw_pid1")

# ready H: host H captures once a probe SYN shows up in its log.
ready() {
  local h=$1 port
  for port in $(seq 7 36); do
    in_att timeout 5 hping3 -q -S -a "${PROBE[h]}" -p "$port" -c 1 "${ADDR_H[h]}" >/dev/null 2>&1
    tw_wait_for 0.5 logged "$(log_of "$h")" "^Scan detected on port $port from $(re_ip "${PROBE[h]}")$" && return 0
  done
  return 1
}
connected() { logged "$(log_of "$1")" "^Connected to redis at $(re_ip "$REDIS"):6379 as fleet host h$(($1 + 1))$"; }
started=1
for h in 0 1; do
  tw_wait_for 10 logged "$(log_of "$h")" "^Running\.\.\. Press Ctrl\+C to stop$" && ready "$h" &&
    tw_wait_for 10 connected "$h" || started=0
done
if ((started)); then
  pass "both daemons run, capture and joined the fleet"
else
  fail "both daemons run, capture and joined the fleet"
  for h in 0 1; do tail -n 5 "$(log_of "$h")" "$(dir_of "$h")/stderr" 2>/dev/null | sed 's/^/      | /'; done
  tw_finish
fi
check "host 1's configuration block names the network after the addresses" \
  eval 'grep -qx "  Whitelisted networks: \[$NET1\]" <<<"$(messages "$(log_of 0)" | grep -A1 -x "  Whitelisted IPs: \[${ADDR_H[0]} ${ADDR_H[1]}\]")"'
check "host 2's names both" logged "$(log_of 1)" "^  Whitelisted networks: \[$NET1 $NET2\]$"

# syns FROM TO COUNT: COUNT SYNs to successive ports.
syns() { in_att timeout 20 hping3 -q -S -a "$1" -p ++2000 -i u10000 -c "$3" "$2" >/dev/null 2>&1; }
# probe_three N: three SYNs to host 1 from the Nth counted address (under
# the limit): the capture sees them, and the count it shows is fresh once
# they are logged (the reader reads it before it sleeps).
probe_three() {
  local from=${COUNTED[$1]}
  syns "$from" "${ADDR_H[0]}" 3
  tw_wait_for "$SPREAD" eval '(( $(messages "$(log_of 0)" | grep -c "from $(re_ip "$from")$") == 3 ))'
}

echo "-- a scan from inside a whitelisted network"
probe_three 0
c0=$(captured)
in_att timeout 60 nmap -n -Pn -sS -T4 --max-retries 0 -e "$FW_DEV_A" -S "$INSIDE" -p 1-300 "${ADDR_H[0]}" \
  >"$scratch/nmap-inside.out" 2>&1
syns "$EDGE" "${ADDR_H[0]}" 20
probe_three 1
c1=$(captured)
check "nmap from $INSIDE reached host 1 (its 300 ports answered: closed)" \
  grep -q "300 closed tcp ports" "$scratch/nmap-inside.out"
check "no line names $INSIDE or $EDGE" eval '! mentions "$(log_of 0)" "$INSIDE" && ! mentions "$(log_of 0)" "$EDGE"'
check "no rule for $INSIDE or $EDGE" eval '! h1_has_rule "$INSIDE" && ! h1_has_rule "$EDGE"'
check_eq "the kernel filter kept their SYNs out: captured grew by the probe's 3 only" \
  "$((c0 + 3))" "${c1:-none}"

echo "-- a scan from outside"
in_att timeout 40 nmap -n -Pn -sS -T4 --max-retries 1 --host-timeout 20s -p 1-25 "${ADDR_H[0]}" \
  >"$scratch/nmap-outside.out" 2>&1
check "host 1 blocks $OUTSIDE (its drop rule is in INPUT)" tw_wait_for "$SPREAD" h1_has_rule "$OUTSIDE"
check "... logged as a detected block" logged "$(log_of 0)" "^Blocking IP: $(re_ip "$OUTSIDE")$"
check "... and host 2 applies the shared block" tw_wait_for "$SPREAD" h2_dropped "$OUTSIDE"

echo "-- an operator's block inside the network"
ctl 0 --block "$INSIDE" >"$scratch/block.out" 2>"$scratch/block.err"
check_eq "--block $INSIDE: status 1" 1 "$?"
check_eq "--block $INSIDE: refused naming the network" \
  "Ternwatch: refused: $INSIDE is whitelisted (whitelistedNetworks $NET1 in config.yaml)" "$(cat "$scratch/block.err")"
check "... and no rule for it" eval '! h1_has_rule "$INSIDE"'

echo "-- the fleet"
syns "$SHARED" "${ADDR_H[0]}" $((MAX_ATTEMPTS + 1))
check "host 1 blocks $SHARED, outside its own networks" tw_wait_for "$SPREAD" h1_has_rule "$SHARED"
refused_sum() { messages "$1" | sed -nE 's/^Fleet blocks of whitelisted addresses refused since the last tick: ([0-9]+)$/\1/p' |
  awk '{ s += $1 } END { print s + 0 }'; }
check "host 2 refuses the shared block of $SHARED (inside $NET2) and counts it" \
  tw_wait_for 12 eval '(( $(refused_sum "$(log_of 1)") == 1 ))'
end=$(($(date +%s%3N) + 30000))
ip netns exec "$NS_R" redis-cli -h "$REDIS" PUBLISH ternwatch:events "v1 block $EDGE $end x" >/dev/null
check "a forged block of $EDGE (inside $NET1) is refused on both hosts" \
  tw_wait_for 12 eval '(( $(refused_sum "$(log_of 0)") == 1 && $(refused_sum "$(log_of 1)") == 2 ))'
check "host 2 never drops $SHARED or $EDGE" eval '! h2_dropped "$SHARED" && ! h2_dropped "$EDGE"'
check "host 1 has no rule for $EDGE" eval '! h1_has_rule "$EDGE"'
check "host 2 wrote no block line for them" \
  eval '! logged "$(log_of 1)" "^Blocking IP: ($(re_ip "$SHARED")|$(re_ip "$EDGE"))$"'

echo "-- a reload's networks"
config 0 iptables "$NET1" "$NET3"
ctl 0 --reload >/dev/null 2>"$scratch/reload.err"
check_eq "--reload: status 0" 0 "$?"
check "the reloaded block names both networks" logged "$(log_of 0)" "^  Whitelisted networks: \[$NET1 $NET3\]$"
probe_three 2
c2=$(captured)
syns "$LATE" "${ADDR_H[0]}" $((MAX_ATTEMPTS + 1))
probe_three 3
c3=$(captured)
check "no line and no rule for $LATE, newly inside" eval '! mentions "$(log_of 0)" "$LATE" && ! h1_has_rule "$LATE"'
check_eq "the swapped kernel filter keeps $LATE's SYNs out" "$((c2 + 3))" "${c3:-none}"

echo "-- shutdown"
check "SIGINT stops both hosts with status 0 and \"Stopping...\" last" stop_hosts 0 1

tw_finish
